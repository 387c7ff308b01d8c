// A revocation engine (category 2) for tests: it answers from its script and records the call.
#include "library/core/EngineData.h"
#include "library/signature/tests/engines/TestEngineDescriptor.h"
#include "library/signature/tests/engines/TestEngineScripts.h"

namespace {

TestCrlScript script = {};

int GetStatus()
{
    return 0;
}

int Check(intptr_t, intptr_t, X509* cert, X509* issuer, STACK_OF(X509)** responderCerts, int* noCheck, int* reason,
          EngineTime* revocationTime, EngineTime* thisUpdate, EngineTime* nextUpdate, char** text)
{
    ++script.callCount;
    script.lastCert = cert;
    script.lastIssuer = issuer;
    script.reasonIn = reason ? *reason : 0;
    if (responderCerts) *responderCerts = script.responderCerts;
    if (noCheck) *noCheck = script.noCheck;
    if (reason && script.writeReason) *reason = script.reason;
    if (revocationTime) *revocationTime = script.revocationTime;
    if (thisUpdate) *thisUpdate = script.thisUpdate;
    if (nextUpdate) *nextUpdate = script.nextUpdate;
    // Not used by the library; a text that would end up in the report shows it if it were.
    if (text) *text = const_cast<char*>("testo del motore di revoca");
    return script.result;
}

const CrlFunctions functions = {GetStatus, Check};

int IsEnabled()
{
    return script.enabled ? 1 : 0;
}

EngineData data = MakeTestEngineData("CRLT_ENGINE", "Revoca di prova", "91", ENGINE_CAT_CRL, &functions, IsEnabled);

}  // namespace

TEST_ENGINE_EXPORT EngineData* Get_EngineData()
{
    return &data;
}

TEST_ENGINE_EXPORT TestCrlScript* TestCrlEngineScript()
{
    return &script;
}
