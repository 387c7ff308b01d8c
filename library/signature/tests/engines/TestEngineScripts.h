// What the test engines of certificate verification and revocation answer, and what they were
// asked. Each engine keeps one script, reached by the test through the engine's extra export
// (dlsym on the engine's module), fills it before the check and reads the calls after it.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

constexpr int TEST_MAX_ANSWERS = 4;
constexpr int TEST_MAX_CALLS = 8;
constexpr int TEST_MAX_ENTRIES = 3;

struct TestRevocationEntry {
    const char* text;
    int reason;
    int64_t revocationTime;
    int64_t thisUpdate;
    int64_t nextUpdate;
    bool withCrl;
    X509_CRL* crl;  // with withCrl: the test's, handed out as a copy; null: an empty CRL
};

// One answer of X509VFunctions::Verify. Answer i serves call i; the last one serves the rest.
struct TestX509VAnswer {
    int result;
    int accreditation;
    bool clearCrlEnabled;
    const char* text;                // null: no text
    STACK_OF(X509)* chain;           // the test's; the engine hands out a new stack of references
    int entryCount;                  // revocation-information entries to hand out
    TestRevocationEntry entries[TEST_MAX_ENTRIES];
    bool markCertificate;            // set the verification mark on the certificate under test
};

struct TestX509VCall {
    X509* cert;
    int64_t when;
    int mode;
    bool chainAsked;
    bool listAsked;
    bool crlEnabledAsked;
    int crlEnabledIn;
};

struct TestX509VScript {
    bool enabled;
    int answerCount;
    TestX509VAnswer answers[TEST_MAX_ANSWERS];
    int callCount;
    TestX509VCall calls[TEST_MAX_CALLS];
};

struct TestCrlScript {
    bool enabled;
    int result;
    bool writeReason;  // else the reason is left as the library set it
    int reason;
    int64_t revocationTime;
    int64_t thisUpdate;
    int64_t nextUpdate;
    int noCheck;
    STACK_OF(X509)* responderCerts;  // the test's, handed out as they are (the engine's to keep)
    int callCount;
    X509* lastCert;
    X509* lastIssuer;
    int reasonIn;
};

#define TEST_X509V_SCRIPT_EXPORT "TestX509VEngineScript"
#define TEST_CRL_SCRIPT_EXPORT "TestCrlEngineScript"
typedef TestX509VScript* (*TestX509VScriptFn)(void);
typedef TestCrlScript* (*TestCrlScriptFn)(void);
