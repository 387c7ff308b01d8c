// A time-stamp engine (category 3) for the signature tests: tokens from a loopback authority,
// asked through the project's time-stamp client as the real engine asks (no nonce, the
// authority's certificate requested, SHA-256).
#include <cstring>

#include "engines/common/TimeStampClient.h"
#include "library/core/EngineData.h"
#include "library/signature/tests/engines/TestEngineDescriptor.h"
#include "library/signature/tests/engines/TestTssEngineScript.h"

namespace {

TestTssScript script;

int GetStatus() { return 1; }

int TimeStamp(intptr_t, intptr_t, const void* data, int length, stack_st_X509** certs, PKCS7** token, char** text) {
  ++script.calls;
  script.lastLength = length;
  const auto* bytes = static_cast<const unsigned char*>(data);
  script.lastData.assign(bytes, bytes + (length > 0 ? length : strlen(static_cast<const char*>(data))));
  if (certs) *certs = nullptr;
  int result = script.result;
  if (result == 0) {
    CTimeStampCli client;
    result = client.QuerySocket(script.server.c_str(), data, length, 0, nullptr, true, true, token, nullptr);
  }
  if (text) *text = const_cast<char*>(result == 0 ? "Success" : "Error");
  return result;
}

int Reserved(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }

const TssFunctions functions = {GetStatus, TimeStamp, Reserved};

EngineData data = MakeTestEngineData("TEST_TSS", "Marca temporale di prova", "90", ENGINE_CAT_TSS, &functions,
                                     [] { return script.enabled ? 1 : 0; });

}  // namespace

TEST_ENGINE_EXPORT EngineData* Get_EngineData() { return &data; }

TEST_ENGINE_EXPORT TestTssScript* TestTssEngineScript() { return &script; }
