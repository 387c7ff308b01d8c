// Certificates made in the test process, byte for byte the same on every run: Ed25519 keys from
// fixed seeds (its signatures are deterministic), fixed serials and validity. Reports written
// from them can be compared with stored files without masking anything.
#pragma once

#include "engines/common/tests/TestCerts.h"  // X509Ptr

#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

struct TestCertProfile {
    // Name entries in order: field as OpenSSL names it, UTF-8 value.
    std::vector<std::pair<std::string, std::string>> subject;
    // Serial as hexadecimal digits, so that serials beyond 64 bits can be had too.
    std::string serialHex = "01";
    std::string notBefore = "240101000000Z";
    std::string notAfter = "340101000000Z";
    bool ca = false;
    // Extra extensions in OpenSSL's configuration syntax, name and value
    // ("certificatePolicies", "@policy"; "qcStatements", "DER:30..."), and the configuration
    // text whose sections they name.
    std::vector<std::pair<std::string, std::string>> extensions = {};
    std::string config = {};
};

struct TestIdentity {
    X509Ptr cert;
    KeyPtr key;
};

// A key from a one-byte seed: the same seed gives the same key.
KeyPtr MakeTestKey(uint8_t seed);

// Issues the certificate for the key of keySeed; issuer null makes it self-signed.
TestIdentity MakeTestCert(const TestCertProfile& profile, uint8_t keySeed, const TestIdentity* issuer = nullptr);

// A new reference to the certificate, for a record that owns what it holds.
X509* Ref(const X509Ptr& cert);

// A new stack holding new references to the certificates, in order.
STACK_OF(X509)* ChainOf(std::initializer_list<const X509*> certs);
