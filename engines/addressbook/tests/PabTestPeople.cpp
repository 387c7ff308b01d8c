/*
 * Makes the tests' people, their vCards and a loopback socket. MakePerson builds an RSA key and a
 * self-signed certificate with optional key usage and padding; Someone makes each profile's Person
 * once and returns that same one afterwards, so a card written from it and an envelope opened with
 * its key match. Card wraps Base64 certificates in vCard text, and CardOf feeds it people from
 * Someone. BoundLoopbackSocket takes a free loopback port, which DownServer holds without
 * listening.
 */
#include "engines/addressbook/tests/PabTestPeople.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace pabtest {
namespace {

// The certificate stands as its own issuer and subject for the extension builder, with no config
// database; a value OpenSSL rejects throws. X509_add_ext keeps a copy, so the local extension is
// freed.
void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension || !X509_add_ext(cert, extension, -1)) throw std::runtime_error("extension not made");
  X509_EXTENSION_free(extension);
}

struct Profile {
  const char* name;
  const char* email;
  const char* keyUsage;
};

// Built on first use; giulia and giulia-sign share a name and email but get separate keys and
// certificates.
const std::map<std::string, Profile>& Profiles() {
  static const std::map<std::string, Profile> profiles = {
      {"anna", {"Anna Bianchi", "anna.bianchi@prova.it", "critical,keyEncipherment"}},
      {"mario", {"Mario Rossi", "mario.rossi@prova.it", "critical,keyEncipherment,digitalSignature"}},
      {"giulia-sign", {"Giulia Verdi", "giulia.verdi@prova.it", "critical,digitalSignature"}},
      {"giulia", {"Giulia Verdi", "giulia.verdi@prova.it", "critical,keyEncipherment"}},
      {"luca", {"Luca Neri", "luca.neri@prova.it", "critical,digitalSignature,nonRepudiation"}},
      {"paolo", {"Paolo Gialli", "paolo.gialli@prova.it", ""}},
  };
  return profiles;
}

}  // namespace

Person MakePerson(const std::string& name, const std::string& email, const std::string& keyUsage, size_t padding) {
  Person person{name, email, {}, nullptr};
  person.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!person.key || !cert) throw std::runtime_error("key not made");
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 8 content bytes; with it set, DER would prepend a
  // zero byte to keep the INTEGER positive.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("IT"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  if (!email.empty())
    X509_NAME_add_entry_by_txt(subject, "emailAddress", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(email.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), person.key.get());
  if (!keyUsage.empty()) AddExtension(cert.get(), NID_key_usage, keyUsage);
  // A comment of padding 'x' characters; MakePerson with 20000 gives a DER above 20000 bytes.
  if (padding > 0) AddExtension(cert.get(), NID_netscape_comment, std::string(padding, 'x'));
  if (X509_sign(cert.get(), person.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("certificate not signed");
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  person.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return person;
}

// The lock covers lookup and creation together, so two threads asking for one name get one Person;
// map nodes never move, so the reference stays valid. An unknown name throws std::out_of_range
// from at().
const Person& Someone(const std::string& who) {
  static std::mutex mutex;
  static std::map<std::string, Person> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(who);
  if (it != made.end()) return it->second;
  const Profile& profile = Profiles().at(who);
  return made.emplace(who, MakePerson(profile.name, profile.email, profile.keyUsage)).first->second;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char pair[3];
  for (unsigned char c : bytes) {
    // Two upper-case digits per byte; pair has room for them and the terminator snprintf writes.
    snprintf(pair, sizeof pair, "%02X", c);
    text += pair;
  }
  return text;
}

std::string Base64(const std::string& bytes) {
  // Four characters per three bytes, rounded up, plus one for the terminator EVP_EncodeBlock
  // writes: 5 bytes give 9, then the string is cut to the 8 it returned.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string Card(const std::string& name, const std::string& email, const std::vector<std::string>& certificates) {
  // Family is the last word, given what precedes it: "Mario Rossi" gives Rossi and Mario; for a
  // single word rfind is npos, npos + 1 wraps to 0, and all of it is family.
  std::string family = name.substr(name.rfind(' ') + 1);
  std::string given = name.substr(0, name.rfind(' ') == std::string::npos ? 0 : name.rfind(' '));
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nN:" + family + ";" + given + ";;;\r\n";
  if (!email.empty()) card += "EMAIL;TYPE=INTERNET:" + email + "\r\n";
  for (const std::string& der : certificates) {
    // Folded as writers of the format do: 75 octets, then a blank at the start of each line.
    std::string line = "KEY;ENCODING=b;TYPE=X509:" + Base64(der);
    card += line.substr(0, 75) + "\r\n";
    for (size_t at = 75; at < line.size(); at += 74) card += " " + line.substr(at, 74) + "\r\n";
  }
  return card + "END:VCARD\r\n";
}

std::string CardOf(const std::string& who, const std::vector<std::string>& certificatesOf) {
  const Person& person = Someone(who);
  std::vector<std::string> ders;
  for (const std::string& owner : certificatesOf.empty() ? std::vector<std::string>{who} : certificatesOf)
    ders.push_back(Someone(owner).der);
  return Card(person.name, person.email, ders);
}

int BoundLoopbackSocket(std::string* server) {
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port left 0, so bind takes a free one and getsockname reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bound < 0 || bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (bound >= 0) close(bound);
    throw std::runtime_error("no loopback port");
  }
  *server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  return bound;
}

// Bound and never listening, so a connection to it is refused.
DownServer::DownServer() { socket_ = BoundLoopbackSocket(&server_); }

DownServer::~DownServer() {
  if (socket_ >= 0) close(socket_);
}

}  // namespace pabtest
