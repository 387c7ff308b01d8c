/*
 * Tests VerifyCertificate against two test engines, a certificate verification engine and a
 * revocation engine, which a global gtest environment loads once before any test runs. Each test
 * writes answers into the engines' shared script structs and calls VerifyCertificate on a
 * CertCheckResult record for the leaf of a root, intermediate and leaf chain, checked at one fixed
 * time. It then compares the record, the return code and the calls each engine logged in its
 * script. The fixture's SetUp resets both scripts and the record before every test, and Reset
 * repeats TearDown and SetUp so that one test can run several cases.
 */
#include "library/signature/CertificateCheck.h"

#include "library/core/EngineHost.h"
#include "library/signature/VerificationMark.h"
#include "library/signature/tests/TestCertFactory.h"
#include "library/signature/tests/engines/TestEngineScripts.h"
#include "platform/Module.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>

namespace {

// The two test engines, loaded once for the process as the host keeps them, and their scripts.
TestX509VScript* x509vScript = nullptr;
// Both pointers are shared by every test, so each test's changes would carry over if the fixture's
// SetUp did not overwrite the structs.
TestCrlScript* crlScript = nullptr;

class TestEnginesEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Both engines must load, each returning 0, before FindEngine can look them up by name.
        ASSERT_EQ(AddEngine(nullptr, TEST_X509V_ENGINE_PATH, nullptr, nullptr), 0);
        ASSERT_EQ(AddEngine(nullptr, TEST_CRL_ENGINE_PATH, nullptr, nullptr), 0);
        EngineData* x509v = FindEngine("X509V_ENGINE", -1, 0);
        EngineData* crl = FindEngine("CRLT_ENGINE", -1, 0);
        ASSERT_NE(x509v, nullptr);
        ASSERT_NE(crl, nullptr);
        // Each script is reached through a function exported by the engine's own module, so the
        // test and the engine read and write one and the same struct.
        auto x509vFn =
            reinterpret_cast<TestX509VScriptFn>(platform::FindSymbol(x509v->module, TEST_X509V_SCRIPT_EXPORT));
        auto crlFn = reinterpret_cast<TestCrlScriptFn>(platform::FindSymbol(crl->module, TEST_CRL_SCRIPT_EXPORT));
        ASSERT_NE(x509vFn, nullptr);
        ASSERT_NE(crlFn, nullptr);
        x509vScript = x509vFn();
        crlScript = crlFn();
    }

    // Runs after the last test, once the process no longer needs either engine.
    void TearDown() override { UnloadAllEngines(); }
};

// Registered during static initialisation so the engines are loaded before the first test; gtest
// takes ownership of the environment object.
[[maybe_unused]] const auto* const engines = ::testing::AddGlobalTestEnvironment(new TestEnginesEnvironment);

// Every time written in the cases below is an offset from this value, so a case's position
// relative to the check time shows in its sign.
constexpr int64_t WHEN = 1750000000;  // the moment every certificate is checked at

// Root, intermediate and leaf of one chain, with key identifiers so that the issuer search
// finds the intermediate; a responder certificate of the same root.
class CertificateCheckTest : public ::testing::Test {
protected:
    // The caller owns the returned identity; TearDownTestSuite deletes the four made here.
    static TestIdentity* Issue(const char* name, const char* serial, uint8_t seed, const TestIdentity* issuer,
                               bool ca = false)
    {
        return new TestIdentity(
            MakeTestCert({.subject = {{"CN", name}}, .serialHex = serial, .ca = ca}, seed, issuer));
    }

    // Built once for the suite. The responder is issued by the root, not by the intermediate, so
    // it never appears as the leaf's issuer.
    static void SetUpTestSuite()
    {
        root = Issue("Radice di prova", "01", 1, nullptr, true);
        intermediate = Issue("Intermedia di prova", "02", 2, root, true);
        leaf = Issue("Firmatario di prova", "03", 3, intermediate);
        responder = Issue("Responder OCSP", "04", 4, root);
    }

    static void TearDownTestSuite()
    {
        delete root;
        delete intermediate;
        delete leaf;
        delete responder;
    }

    // Only the verification engine is switched on here; EnableOcsp is what switches on the
    // revocation engine.
    void SetUp() override
    {
        ASSERT_NE(x509vScript, nullptr);
        *x509vScript = TestX509VScript{};
        x509vScript->enabled = true;
        *crlScript = TestCrlScript{};
        // Fresh stacks for every test. TearDown frees them with sk_X509_pop_free, so no test may
        // keep a pointer to them beyond its own run.
        fullChain = ChainOf({leaf->cert.get(), intermediate->cert.get(), root->cert.get()});
        responderCerts = ChainOf({responder->cert.get()});
        check = CertCheckResult{};
        // The record takes its own reference, which FreeCertCheckResult releases in TearDown; this
        // is why a test that swaps the certificate frees the old one first.
        check.certificate = Ref(leaf->cert);
        check.verificationTime = WHEN;
    }

    void TearDown() override
    {
        // The record is freed before the chains it may point into.
        FreeCertCheckResult(&check);
        sk_X509_pop_free(fullChain, X509_free);
        sk_X509_pop_free(responderCerts, X509_free);
        fullChain = nullptr;
        responderCerts = nullptr;
    }

    // A fresh record and fresh scripts, for the cases of a table.
    void Reset()
    {
        // TearDown must come first: SetUp overwrites the record and the chain pointers without
        // freeing them, so the other order would leak them.
        TearDown();
        SetUp();
    }

    TestX509VAnswer& Answer(int i)
    {
        // Answer(i) raises answerCount to cover slot i, and the slots are used in call order. For
        // example, Answer(2) on a count of 0 gives a count of 3, with slots 0 and 1 keeping their
        // default answers.
        x509vScript->answerCount = std::max(x509vScript->answerCount, i + 1);
        return x509vScript->answers[i];
    }

    // A revocation engine that answers with a valid responder certificate; the OCSP check then
    // decides alone.
    void EnableOcsp(int result = 0)
    {
        // The result is the revocation engine's raw code, which the library maps as shown in
        // RevocationEngineCodesAreMappedIntoTheSystemRanges.
        crlScript->enabled = true;
        crlScript->result = result;
        crlScript->responderCerts = responderCerts;
        // The first verification call must return a chain holding the intermediate, or the OCSP
        // check finds no issuer and ends with code 2.
        Answer(0).chain = fullChain;
    }

    static inline TestIdentity* root = nullptr;
    static inline TestIdentity* intermediate = nullptr;
    static inline TestIdentity* leaf = nullptr;
    static inline TestIdentity* responder = nullptr;
    STACK_OF(X509)* fullChain = nullptr;
    STACK_OF(X509)* responderCerts = nullptr;
    CertCheckResult check{};
};

TEST_F(CertificateCheckTest, WithoutAnEnabledVerificationEngineTheRecordIsUntouched)
{
    // The revocation engine is switched on as well, to show that its being enabled does not start
    // any work without the verification engine.
    x509vScript->enabled = false;
    crlScript->enabled = true;
    strcpy(check.checkText, "prima");
    check.warningCode = 7;
    // A byte copy of the whole record, so that memcmp can prove no field was written, not even the
    // text or the warning.
    CertCheckResult before = check;

    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 20127);
    EXPECT_EQ(memcmp(&before, &check, sizeof check), 0);
    EXPECT_EQ(x509vScript->callCount, 0);
    EXPECT_EQ(crlScript->callCount, 0);
    // An engine name that does not match gives the same code as a disabled engine.
    EXPECT_EQ(VerifyCertificate("ALTRO_ENGINE", 0, 0, &check), 20127);
}

TEST_F(CertificateCheckTest, EngineOutputsLandInTheRecord)
{
    TestX509VAnswer& answer = Answer(0);
    answer.result = 22002;
    answer.accreditation = 2;
    answer.text = "Catena verificata fino alla radice";
    answer.chain = fullChain;
    answer.markCertificate = true;
    // A copy of its own: the mark stays on the object it is set on.
    X509_free(check.certificate);
    check.certificate = X509_dup(leaf->cert.get());

    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 22002);
    // VerifyCertificate only returns the code; resultCode keeps the 0 that SetUp gave it.
    EXPECT_EQ(check.resultCode, 0) << "the caller stores the result";
    ASSERT_EQ(x509vScript->callCount, 1);
    const TestX509VCall& call = x509vScript->calls[0];
    EXPECT_EQ(call.cert, check.certificate);
    EXPECT_EQ(call.when, WHEN);
    EXPECT_EQ(call.mode, -1) << "without a revocation engine the verification engine checks revocation";
    EXPECT_TRUE(call.chainAsked && call.listAsked && call.crlEnabledAsked);
    EXPECT_EQ(call.crlEnabledIn, 1);

    EXPECT_EQ(check.accreditation, 2);
    EXPECT_STREQ(check.checkText, "Catena verificata fino alla radice");
    // Without any list entry and without a revocation engine, the record gets this fixed text.
    EXPECT_STREQ(check.revocationText, "Verifica CRL non effettuata");
    ASSERT_EQ(sk_X509_num(check.chain), 3);
    // The pointers compare equal, so the record's chain holds the engine's certificate objects in
    // the engine's order.
    EXPECT_EQ(sk_X509_value(check.chain, 1), intermediate->cert.get());
    EXPECT_EQ(check.warningCode, 0);
    // Set inside the engine's own module, read by the library's.
    EXPECT_TRUE(HasVerificationMark(check.certificate));
}

TEST_F(CertificateCheckTest, ChainOfOneIsKeptNoChainLeavesNone)
{
    STACK_OF(X509)* single = ChainOf({leaf->cert.get()});
    // ChainOf gives a stack that this test owns, so the test frees it itself after the call.
    Answer(0).chain = single;
    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 0);
    EXPECT_EQ(sk_X509_num(check.chain), 1);
    sk_X509_pop_free(single, X509_free);

    Reset();
    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 0);
    EXPECT_EQ(check.chain, nullptr);
    // No chain was given and the engine was not asked to mark the certificate, so after Reset no
    // mark is set.
    EXPECT_FALSE(HasVerificationMark(check.certificate));
}

TEST_F(CertificateCheckTest, WithoutRevocationEngineTheFirstListEntryGivesTheRevocationData)
{
    struct Case {
        int engineResult;
        int reason;
        int expectedWarning;
    } cases[] = {
        {0, -1, 0},       // not revoked
        {0, 1, 22911},    // revoked, but the chain check passed: only a warning
        {22010, 3, 0},    // the check failed anyway: the reason is recorded, no warning added
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Reset();
        TestX509VAnswer& answer = Answer(0);
        answer.result = c.engineResult;
        answer.entryCount = 2;
        // Fields in order: text, reason, revocation time, this update, next update. The markup
        // characters show that the text is copied as it is. The second entry's different values
        // never reach the record, which proves that only entry 0 is read.
        answer.entries[0] = {"CRL consultata: <ok> & aggiornata", c.reason, WHEN - 100, WHEN - 1000, WHEN + 1000, true,
                             nullptr};
        answer.entries[1] = {"seconda voce", 5, WHEN, WHEN, WHEN, true, nullptr};

        EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), c.engineResult);
        EXPECT_EQ(check.revocationReason, c.reason);
        EXPECT_EQ(check.warningCode, c.expectedWarning);
        EXPECT_EQ(check.revocationTime, WHEN - 100);
        EXPECT_EQ(check.thisUpdate, WHEN - 1000);
        EXPECT_EQ(check.nextUpdate, WHEN + 1000);
        EXPECT_STREQ(check.revocationText, "CRL consultata: <ok> & aggiornata");
        EXPECT_NE(check.crl, nullptr) << "the first entry's CRL is the record's now";
    }
}

TEST_F(CertificateCheckTest, EngineThatDoesNotCheckRevocationGivesWarning22900)
{
    // The engine turns off its own CRL-checking flag, so the entry is ignored and the record gets
    // warning 22900 and the disabled text.
    Answer(0).clearCrlEnabled = true;
    Answer(0).entryCount = 1;
    Answer(0).entries[0] = {"non usata", 1, WHEN - 1, 0, 0, true, nullptr};
    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 0);
    EXPECT_EQ(check.warningCode, 22900);
    EXPECT_STREQ(check.revocationText, "Verifica CRL disabilitata");
    EXPECT_EQ(check.crl, nullptr);
}

TEST_F(CertificateCheckTest, OcspCheckAsksTheRevocationEngineWithTheIssuerFromTheChain)
{
    EnableOcsp();
    // The verification engine's own list is not what the OCSP check reports.
    Answer(0).entryCount = 1;
    // Reason 4 and these times must not appear in the record: only the revocation engine's values
    // count once OCSP is on.
    Answer(0).entries[0] = {"dalla CRL", 4, WHEN - 5, WHEN - 5, WHEN - 5, true, nullptr};
    crlScript->writeReason = true;
    crlScript->reason = -1;
    crlScript->thisUpdate = WHEN - 60;
    crlScript->nextUpdate = WHEN + 60;

    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 0);
    // Mode 0 here, against -1 without a revocation engine: the verification engine leaves
    // revocation to the library.
    EXPECT_EQ(x509vScript->calls[0].mode, 0) << "the library checks revocation itself";
    ASSERT_EQ(crlScript->callCount, 1);
    EXPECT_EQ(crlScript->lastCert, leaf->cert.get());
    // The issuer comes from the chain that the first verification call returned, not from the
    // suite's objects directly.
    EXPECT_EQ(crlScript->lastIssuer, intermediate->cert.get());
    EXPECT_EQ(crlScript->reasonIn, -1);

    // Verify, then the responder's certificate; no CRL fallback.
    ASSERT_EQ(x509vScript->callCount, 2);
    const TestX509VCall& responderCall = x509vScript->calls[1];
    EXPECT_EQ(responderCall.cert, responder->cert.get());
    EXPECT_EQ(responderCall.when, WHEN);
    // The responder's certificate is verified only for its own validity, so none of the output
    // fields is asked for.
    EXPECT_FALSE(responderCall.chainAsked || responderCall.listAsked || responderCall.crlEnabledAsked);
    EXPECT_EQ(responderCall.mode, -1);
    EXPECT_STREQ(check.revocationText, "verifica certificato emittente OCSP terminata con successo");
    EXPECT_EQ(check.revocationReason, -1);
    EXPECT_EQ(check.thisUpdate, WHEN - 60);
    EXPECT_EQ(check.nextUpdate, WHEN + 60);
    EXPECT_EQ(check.crl, nullptr);
    EXPECT_EQ(check.warningCode, 0);
    EXPECT_EQ(sk_X509_num(check.chain), 3);
}

TEST_F(CertificateCheckTest, ResponderWithNoCheckIsVerifiedWithoutRevocation)
{
    EnableOcsp();
    // With noCheck set, the responder's certificate is verified in mode 0, so no revocation check
    // runs for it.
    crlScript->noCheck = 1;
    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 0);
    ASSERT_EQ(x509vScript->callCount, 2);
    EXPECT_EQ(x509vScript->calls[1].mode, 0);
}

TEST_F(CertificateCheckTest, RevocationEngineCodesAreMappedIntoTheSystemRanges)
{
    // An OpenSSL-packed error with reason 101; as the expected value 24101 shows, only its low
    // bits survive the mapping.
    const int packed = static_cast<int>(ERR_PACK(ERR_LIB_X509, 0, 101));
    struct Case {
        int engine;
        int mapped;
    } cases[] = {{0, 0}, {3, 24003}, {-5, 23995}, {4999, 28999}, {5001, 45001}, {5999, 45999},
                 {packed, 24101}, {12001, 27809}, {6000, 24000 + (6000 & 0xFFF)}};
    for (const Case& c : cases) EXPECT_EQ(MapRevocationEngineCode(c.engine), c.mapped) << c.engine;

    // The mapped code is the check's result when the responder's certificate is good.
    for (const Case& c : {cases[1], cases[4], cases[7]}) {
        Reset();
        EnableOcsp(c.engine);
        EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), c.mapped) << c.engine;
        EXPECT_EQ(x509vScript->callCount, 2);
    }
}

TEST_F(CertificateCheckTest, NoIssuerInTheChainEndsTheOcspCheckWithCode2)
{
    EnableOcsp();
    // The stack holds only the responder's certificate, which did not issue the leaf, so the
    // issuer search fails before the revocation engine is asked. The entry's reason 1 shows that
    // no CRL data is used either.
    Answer(0).chain = responderCerts;  // holds no issuer of the leaf
    Answer(0).entryCount = 1;
    Answer(0).entries[0] = {"dalla CRL", 1, WHEN - 5, WHEN - 5, WHEN - 5, true, nullptr};
    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 2);
    EXPECT_EQ(crlScript->callCount, 0);
    EXPECT_EQ(x509vScript->callCount, 1) << "no CRL fallback";
    EXPECT_STREQ(check.revocationText, "verifica via OCSP fallita : emittente non trovato");
    EXPECT_EQ(check.warningCode, 0);
    EXPECT_EQ(check.crl, nullptr);

    Reset();
    EnableOcsp();
    // A missing chain ends the same way as a chain without an issuer.
    Answer(0).chain = nullptr;
    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 2);
    EXPECT_EQ(crlScript->callCount, 0);
}

TEST_F(CertificateCheckTest, FailingResponderCertificateFallsBackToTheCrlCheck)
{
    EnableOcsp();
    // Slot 0 is the leaf's first verification, slot 1 the responder's certificate and slot 2 the
    // CRL fallback on the leaf; the fallback's code is what VerifyCertificate returns.
    Answer(1).result = 22010;  // the responder's certificate
    Answer(2).result = 22003;  // the CRL check that follows
    Answer(2).chain = fullChain;

    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 22003);
    ASSERT_EQ(x509vScript->callCount, 3);
    EXPECT_EQ(x509vScript->calls[2].mode, -1);
    EXPECT_EQ(x509vScript->calls[2].cert, leaf->cert.get());
    EXPECT_TRUE(x509vScript->calls[2].chainAsked && x509vScript->calls[2].listAsked);
    EXPECT_STREQ(check.revocationText, "verifica certificato emittente OCSP fallita");
    EXPECT_EQ(sk_X509_num(check.chain), 3) << "the chain of the second call";
}

TEST_F(CertificateCheckTest, FallbackTakesTheRevocationDataFromTheCrlCheck)
{
    EnableOcsp();
    crlScript->writeReason = true;
    crlScript->reason = -2;  // status unknown: the responder is not worth checking
    Answer(1).entryCount = 1;
    // Slot 1 is the fallback here because the responder check is skipped. The fallback's entry
    // fills the record and adds warning 22910.
    Answer(1).entries[0] = {"CRL del fallback", 0, WHEN - 10, WHEN - 20, WHEN + 20, true, nullptr};

    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 0);
    ASSERT_EQ(x509vScript->callCount, 2);
    EXPECT_EQ(x509vScript->calls[1].cert, leaf->cert.get()) << "no responder check, straight to the CRL";
    EXPECT_EQ(x509vScript->calls[1].mode, -1);
    EXPECT_STREQ(check.revocationText, "CRL del fallback");
    EXPECT_EQ(check.warningCode, 22910);
    EXPECT_NE(check.crl, nullptr);
}

TEST_F(CertificateCheckTest, OcspRevocationAfterTheVerificationTimeIsOnlyAWarning)
{
    struct Case {
        int64_t revokedAt;
        int code;
        int warning;
        const char* text;
    } cases[] = {
        {WHEN + 1, 0, 22911, "Certificato Revocato (verifica via OCSP) ma valido all'utilizzo"},
        {WHEN, 22511, 0, "Certificato Revocato (verifica via OCSP)"},
        {WHEN - 3600, 22511, 0, "Certificato Revocato (verifica via OCSP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revokedAt - WHEN);
        Reset();
        EnableOcsp();
        crlScript->writeReason = true;
        crlScript->reason = 1;
        crlScript->revocationTime = c.revokedAt;
        EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), c.code);
        EXPECT_EQ(check.warningCode, c.warning);
        EXPECT_EQ(check.revocationReason, 1);
        EXPECT_EQ(check.revocationTime, c.revokedAt);
        EXPECT_STREQ(check.revocationText, c.text);
    }
}

TEST_F(CertificateCheckTest, EngineTextIsCutToTheRecord)
{
    // Both texts are longer than the record's fields and end up 1023 characters long, which leaves
    // room for the terminator.
    std::string longText(3000, 'x');
    Answer(0).text = longText.c_str();
    Answer(0).entryCount = 1;
    std::string entryText(1539, 'y');
    Answer(0).entries[0] = {entryText.c_str(), -1, 0, 0, 0, false, nullptr};
    EXPECT_EQ(VerifyCertificate(nullptr, 0, 0, &check), 0);
    EXPECT_EQ(strlen(check.checkText), 1023u);
    EXPECT_EQ(strlen(check.revocationText), 1023u);
}

TEST_F(CertificateCheckTest, NoRecordIsRefused)
{
    // A missing record is refused with a non-zero code before any engine is called.
    EXPECT_NE(VerifyCertificate(nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(x509vScript->callCount, 0);
}

}  // namespace
