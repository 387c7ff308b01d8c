// Correspondents for the address book's tests: RSA keys and certificates made in the test
// process (so that envelopes made for them can be opened), vCard text written by hand, and a
// directory server that is down.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/Files.h"

namespace pabtest {

struct Person {
  std::string name;
  std::string email;
  std::string der;  // the certificate
  std::shared_ptr<EVP_PKEY> key;
};

// A new RSA key and a self-signed certificate for name and email. keyUsage is the extension's
// value in OpenSSL's syntax ("keyEncipherment"), empty for no extension; padding makes the
// certificate that many bytes larger (a comment extension).
Person MakePerson(const std::string& name, const std::string& email, const std::string& keyUsage, size_t padding = 0);

// The people of the tests, made once per process:
//   "anna"        Anna Bianchi, keyEncipherment
//   "mario"       Mario Rossi, keyEncipherment
//   "giulia-sign" Giulia Verdi, digitalSignature only
//   "giulia"      Giulia Verdi, keyEncipherment (her second certificate)
//   "luca"        Luca Neri, digitalSignature only
//   "paolo"       Paolo Gialli, no key-usage extension
const Person& Someone(const std::string& who);

std::string Hex(const std::string& bytes);  // upper case
std::string Base64(const std::string& bytes);

// A vCard 3.0 card: FN, N, EMAIL (when given) and one KEY per certificate.
std::string Card(const std::string& name, const std::string& email, const std::vector<std::string>& certificates);
// The card of one of the people above, with the certificates of the given people.
std::string CardOf(const std::string& who, const std::vector<std::string>& certificatesOf = {});

// A TCP socket bound to a free port of 127.0.0.1, not listening yet; *server receives
// "127.0.0.1:PORT". Throws std::runtime_error when there is none.
int BoundLoopbackSocket(std::string* server);

// "127.0.0.1:PORT" of a port bound but not listening: a directory that is down, refusing at once.
class DownServer {
 public:
  DownServer();
  ~DownServer();
  DownServer(const DownServer&) = delete;
  DownServer& operator=(const DownServer&) = delete;
  const std::string& Server() const { return server_; }

 private:
  int socket_ = -1;
  std::string server_;
};

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;

}  // namespace pabtest
