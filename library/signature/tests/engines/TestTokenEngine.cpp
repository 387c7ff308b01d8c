// A token engine (category 1) for the envelope tests: its session's certificates are the test's.
#include "library/signature/tests/engines/EnvelopeEngineScripts.h"

#define TEST_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Read and written both by the functions below and by the test, through TestTokenEngineScript.
TestTokenScript script;

// Every session opened is number 1, so the library should pass 1 back to GetCertList.
int OpenSession(int* session, PseNotifyCallback, const char*, const char*, const char*) {
  if (session) *session = 1;
  return 0;
}
int CloseSession(int) { return 0; }
int GetCertList(int session, int* count, stack_st_X509** certs, stack_st_X509** chain) {
  // The session is recorded before the result is checked, so failing calls are listed too.
  script.sessionsAsked.push_back(session);
  // A scripted error is returned with no out-parameter written.
  if (script.certListResult != 0) return script.certListResult;
  // The test's stacks are handed out as they are, not copied. With certs left null, count becomes
  // -1, which is what OpenSSL's sk_X509_num returns for a null stack.
  if (count) *count = sk_X509_num(script.certs);
  if (certs) *certs = script.certs;
  if (chain) *chain = script.chain;
  return 0;
}
int GetStorageInfo(int, intptr_t, intptr_t, intptr_t) { return 0; }
int Login(int, int, const char*) { return 0; }
int ChangePwd(int, int, const char*, const char*) { return 0; }
int SetNotify(intptr_t, intptr_t) { return 0; }
int GetOperationName(int, int, char** name) {
  if (name) *name = nullptr;
  return 0;
}
int LaunchFunction(int, int, HWND, intptr_t) { return 0; }

const PseFunctions functions = {OpenSession, CloseSession, GetCertList, GetStorageInfo, Login,
                                ChangePwd,   SetNotify,    GetOperationName, LaunchFunction, nullptr, nullptr};

EngineData data = TestEngineData("TEST_TOKEN", "Token di prova", ENGINE_CAT_PSE, &functions,
                                 [] { return script.enabled ? 1 : 0; });

}  // namespace

TEST_ENGINE_EXPORT EngineData* Get_EngineData() { return &data; }

TEST_ENGINE_EXPORT TestTokenScript* TestTokenEngineScript() { return &script; }
