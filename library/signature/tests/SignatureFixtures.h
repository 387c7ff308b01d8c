// Certificates, keys and small helpers shared by the signature module's tests.
#pragma once

#include "engines/common/tests/TestCerts.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The private key <kind>.key.pem of the shared test PKI; fails the test when missing.
PkeyPtr LoadPkiKey(const std::string& kind);

// A name of one CN (UTF8String) under O=Lumadex Fixture.
X509NamePtr FixtureName(const std::string& commonName);

// A certificate for subject, issued by issuer (null: self-issued), whose extensions are those of
// the section [ext] of extensionConfig, an openssl configuration text (which may hold the
// further sections that [ext] refers to, e.g. for ASN1:SEQUENCE:... values). All fixture
// certificates share one key, so key identifiers must be given explicitly where they matter.
// issuerName replaces the issuer's subject as the certificate's issuer name when given. Fails the
// test (and returns null) when the configuration is refused.
X509Ptr MakeCert(const X509_NAME* subject, const X509* issuer, const std::string& extensionConfig,
                 const std::string& serialHex = "01", const X509_NAME* issuerName = nullptr);

// The DER of a certificate, for byte comparisons.
std::string CertDer(const X509* cert);
