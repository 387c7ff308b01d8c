// Certificates and keys for the OCSP engine's tests: the test PKI's, and ones made for one case.
#pragma once

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/TestPki.h"

namespace ocsptest {

using Bytes = std::vector<unsigned char>;

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Free>;

const lumadex::testsupport::TestPki& Pki();
// A certificate or key of the test PKI by kind ("ca", "ocsp", "revoked" ...), loaded once.
X509* Cert(const std::string& kind);
EVP_PKEY* Key(const std::string& kind);

// A fresh P-256 key, quick to make.
KeyPtr NewKey();
// Issued by the test CA to the "signer" key with this serial; aia, unless empty, is the
// authority information access in openssl's configuration syntax ("OCSP;URI:http://...").
X509Ptr IssueCert(long serial, const std::string& aia);
// Self-signed, with that subject (openssl's "/C=IT/CN=..." form) and key; extendedKeyUsage
// OCSPSigning when ocspSigning.
X509Ptr SelfSigned(const std::string& subject, EVP_PKEY* key, bool ocspSigning);
void WritePem(const std::string& path, const std::vector<X509*>& certs);
void WriteKeyPem(const std::string& path, EVP_PKEY* key);
// A self-signed OCSP responder of its own, with its certificate and key written to
// <folder>/<name>.pem and <folder>/<name>.key for a responder process to sign with.
struct OwnResponder {
  KeyPtr key;
  X509Ptr cert;
  std::string certFile;
  std::string keyFile;
};
OwnResponder MakeOwnResponder(const std::string& folder, const std::string& name);
Bytes Der(OCSP_RESPONSE* response);

}  // namespace ocsptest
