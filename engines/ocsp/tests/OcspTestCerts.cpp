#include "engines/ocsp/tests/OcspTestCerts.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

namespace ocsptest {
namespace {

X509Ptr LoadCert(const std::string& path) {
  X509Ptr cert;
  if (BIO* file = BIO_new_file(path.c_str(), "r")) {
    cert.reset(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
    BIO_free(file);
  }
  return cert;
}

KeyPtr LoadKey(const std::string& path) {
  KeyPtr key;
  if (BIO* file = BIO_new_file(path.c_str(), "r")) {
    key.reset(PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr));
    BIO_free(file);
  }
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

X509Ptr NewCert(long serial, X509_NAME* subject, EVP_PKEY* publicKey, long fromDays, long toDays) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_set_subject_name(cert.get(), subject);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
  X509_set_pubkey(cert.get(), publicKey);
  return cert;
}

X509_NAME* ParseName(const std::string& subject) {
  X509_NAME* name = X509_NAME_new();
  size_t start = 1;
  while (start < subject.size()) {
    size_t end = subject.find('/', start);
    if (end == std::string::npos) end = subject.size();
    std::string part = subject.substr(start, end - start);
    size_t eq = part.find('=');
    X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0);
    start = end + 1;
  }
  return name;
}

}  // namespace

const lumadex::testsupport::TestPki& Pki() { return lumadex::testsupport::SharedTestPki(); }

X509* Cert(const std::string& kind) {
  static std::mutex mutex;
  static std::map<std::string, X509Ptr> certs;
  std::lock_guard<std::mutex> lock(mutex);
  X509Ptr& cert = certs[kind];
  if (!cert) cert = LoadCert(Pki().CertPem(kind));
  return cert.get();
}

EVP_PKEY* Key(const std::string& kind) {
  static std::mutex mutex;
  static std::map<std::string, KeyPtr> keys;
  std::lock_guard<std::mutex> lock(mutex);
  KeyPtr& key = keys[kind];
  if (!key) key = LoadKey(Pki().KeyPem(kind));
  return key.get();
}

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

X509Ptr IssueCert(long serial, const std::string& aia) {
  X509_NAME* subject = ParseName("/C=IT/O=Lumadex Test/CN=Certificato di prova OCSP");
  X509Ptr cert = NewCert(serial, subject, Key("signer"), -1, 30);
  X509_NAME_free(subject);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(Cert("ca")));
  AddExtension(cert.get(), Cert("ca"), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), Cert("ca"), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), Cert("ca"), NID_authority_key_identifier, "keyid");
  if (!aia.empty()) AddExtension(cert.get(), Cert("ca"), NID_info_access, aia);
  EXPECT_GT(X509_sign(cert.get(), Key("ca"), EVP_sha256()), 0);
  return cert;
}

X509Ptr SelfSigned(const std::string& subject, EVP_PKEY* key, bool ocspSigning) {
  X509_NAME* name = ParseName(subject);
  X509Ptr cert = NewCert(4242, name, key, -1, 30);
  X509_set_issuer_name(cert.get(), name);
  X509_NAME_free(name);
  if (ocspSigning) AddExtension(cert.get(), cert.get(), NID_ext_key_usage, "OCSPSigning");
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  return cert;
}

void WritePem(const std::string& path, const std::vector<X509*>& certs) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  for (X509* cert : certs) PEM_write_bio_X509(file, cert);
  BIO_free(file);
}

void WriteKeyPem(const std::string& path, EVP_PKEY* key) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(file);
}

OwnResponder MakeOwnResponder(const std::string& folder, const std::string& name) {
  OwnResponder responder;
  responder.key = NewKey();
  responder.cert = SelfSigned("/C=IT/CN=Responder " + name, responder.key.get(), true);
  responder.certFile = folder + "/" + name + ".pem";
  responder.keyFile = folder + "/" + name + ".key";
  WritePem(responder.certFile, {responder.cert.get()});
  WriteKeyPem(responder.keyFile, responder.key.get());
  return responder;
}

Bytes Der(OCSP_RESPONSE* response) {
  unsigned char* der = nullptr;
  int length = i2d_OCSP_RESPONSE(response, &der);
  Bytes bytes(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace ocsptest
