// Certificates and names for the tests of the certificate utility module.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct X509NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;

// The certificate <kind>.cert.pem of the shared test PKI; fails the test when missing.
X509Ptr LoadPkiCert(const std::string& kind);

// The certificate kinds the PKI generator writes.
const std::vector<std::string>& PkiCertKinds();

// One attribute of a name built in a test: field as OpenSSL names it ("CN", "emailAddress",
// or a dotted OID), the string type (V_ASN1_...), the value's bytes, and whether it joins the
// previous RDN.
struct NameEntry {
    const char* field;
    int type;
    std::string value;
    bool sameRdn = false;
};
X509NamePtr MakeName(const std::vector<NameEntry>& entries);

// UTF-16BE bytes of an ASCII text, the value of a BMPString.
std::string Bmp(const std::string& ascii);
