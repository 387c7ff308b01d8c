// A certificate-verification engine (category 4) for tests: it answers from its script and
// records every call, so the library's use of the engine's outputs can be checked.
#include "library/core/EngineData.h"
#include "library/signature/tests/engines/TestEngineDescriptor.h"
#include "library/signature/CertificateCheck.h"
#include "library/signature/VerificationMark.h"
#include "library/signature/tests/engines/TestEngineScripts.h"

#include <openssl/stack.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The one script every call reads and writes; a test reaches it through TestX509VEngineScript to
// set answers and read back the recorded calls.
TestX509VScript script = {true, 0, {}, 0, {}};

// Picks the answer for the zero-based call number, capped at the last scripted answer and at
// TEST_MAX_ANSWERS: with two answers, call 5 gets index min(5, 1) = 1. With no answers, every call
// gets an all-zero answer.
const TestX509VAnswer& AnswerFor(int call)
{
    static const TestX509VAnswer none = {};
    if (script.answerCount <= 0) return none;
    return script.answers[std::min(call, std::min(script.answerCount, TEST_MAX_ANSWERS) - 1)];
}

// The copy holds the same certificates, each up-referenced, so freeing the copy with X509_free on
// each element leaves the script's chain usable.
STACK_OF(X509)* ChainCopy(STACK_OF(X509)* chain)
{
    STACK_OF(X509)* copy = sk_X509_new_null();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        X509_up_ref(cert);
        sk_X509_push(copy, cert);
    }
    return copy;
}

// One zeroed entry per scripted entry, up to TEST_MAX_ENTRIES; a null text becomes empty, and a
// longer one is cut to the entry's buffer.
OPENSSL_STACK* RevocationList(const TestX509VAnswer& answer)
{
    OPENSSL_STACK* list = OPENSSL_sk_new_null();
    for (int i = 0; i < std::min(answer.entryCount, TEST_MAX_ENTRIES); ++i) {
        const TestRevocationEntry& wanted = answer.entries[i];
        auto* entry = static_cast<RevocationInfoEntry*>(calloc(1, sizeof(RevocationInfoEntry)));
        snprintf(entry->text, sizeof entry->text, "%s", wanted.text ? wanted.text : "");
        entry->reason = wanted.reason;
        entry->revocationTime = wanted.revocationTime;
        entry->thisUpdate = wanted.thisUpdate;
        entry->nextUpdate = wanted.nextUpdate;
        // No CRL without withCrl; a duplicate of the scripted one; or an empty new CRL when
        // withCrl is set but none is given.
        entry->crl = !wanted.withCrl ? nullptr : wanted.crl ? X509_CRL_dup(wanted.crl) : X509_CRL_new();
        OPENSSL_sk_push(list, entry);
    }
    return list;
}

int Verify(intptr_t, intptr_t, X509* cert, EngineTime when, int* accreditation, STACK_OF(X509)** chain,
           void** revocationInfo, int mode, int* crlEnabled, char** text)
{
    // Numbered before the increment, so the first call is 0; calls past TEST_MAX_CALLS are counted
    // but not recorded.
    const int call = script.callCount++;
    if (call < TEST_MAX_CALLS) {
        // Notes which output pointers were given and the value crlEnabled held on entry, before
        // the answer may clear it.
        script.calls[call] = {cert, when, mode, chain != nullptr, revocationInfo != nullptr, crlEnabled != nullptr,
                              crlEnabled ? *crlEnabled : 0};
    }
    const TestX509VAnswer& answer = AnswerFor(call);
    if (accreditation) *accreditation = answer.accreditation;
    // An output is written only when its pointer is given and the answer supplies something;
    // otherwise the caller's value stays as it was.
    if (chain && answer.chain) *chain = ChainCopy(answer.chain);
    if (revocationInfo && answer.entryCount > 0) *revocationInfo = RevocationList(answer);
    if (crlEnabled && answer.clearCrlEnabled) *crlEnabled = 0;
    // The text stays the engine's: the library copies it.
    if (text) *text = const_cast<char*>(answer.text);
    // The mark goes on the certificate passed in, not on any chain copy.
    if (answer.markCertificate) SetVerificationMark(cert);
    return answer.result;
}

int Reserved()
{
    return 0;
}

int ShowDialog(HWND)
{
    return 0;
}

const X509VFunctions functions = {Reserved, Verify, ShowDialog};

int IsEnabled()
{
    // The library asks this for the engine's availability; the script's flag decides it.
    return script.enabled ? 1 : 0;
}

EngineData data =
    MakeTestEngineData("X509V_ENGINE", "Verifica certificati di prova", "90", ENGINE_CAT_X509V, &functions, IsEnabled);

}  // namespace

TEST_ENGINE_EXPORT EngineData* Get_EngineData()
{
    return &data;
}

TEST_ENGINE_EXPORT TestX509VScript* TestX509VEngineScript()
{
    return &script;
}
