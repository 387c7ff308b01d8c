// The check of one certificate at one moment through the engines: the certificate-verification
// engine for the chain (and, when no revocation engine is enabled, for revocation), an enabled
// revocation engine for an OCSP check of its own.
#pragma once

#include "library/signature/ResultTree.h"

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

// One entry of the revocation-information list that the certificate-verification engine returns.
// Engines built apart from the library share this layout: each entry comes from malloc, the list
// is a generic OpenSSL stack (OPENSSL_STACK) of entry pointers, and the library frees both,
// with the CRL of each entry.
struct RevocationInfoEntry {
    char text[1540];
    int32_t reason;  // -1 when not revoked
    int64_t revocationTime;
    int64_t thisUpdate;
    int64_t nextUpdate;
    X509_CRL* crl;  // the CRL the entry came from, or null
};
static_assert(offsetof(RevocationInfoEntry, reason) == 1540);
static_assert(offsetof(RevocationInfoEntry, revocationTime) == 1544);
static_assert(offsetof(RevocationInfoEntry, thisUpdate) == 1552);
static_assert(offsetof(RevocationInfoEntry, nextUpdate) == 1560);
static_assert(offsetof(RevocationInfoEntry, crl) == 1568);

// The verification modes of X509VFunctions::Verify.
constexpr int X509V_MODE_ENGINE_CHECKS_REVOCATION = -1;
constexpr int X509V_MODE_LIBRARY_CHECKS_REVOCATION = 0;

// Checks check->certificate at check->verificationTime and fills the rest of the record (which
// then owns the chain and CRL it holds); returns the result code without storing it in the
// record. engineName null takes the first enabled certificate-verification engine; the reserved
// words are 0. Without such an engine: 20127 and the record untouched.
int VerifyCertificate(const char* engineName, int reserved1, int reserved2, CertCheckResult* check);

// The system's code for a revocation engine's answer: its own codes below 5000 move to 24000 up,
// those of 5000 to 5999 to 45000 up, and an OpenSSL packed error keeps its reason part from 24000.
int MapRevocationEngineCode(int engineCode);
