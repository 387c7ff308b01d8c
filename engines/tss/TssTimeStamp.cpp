#include "engines/tss/TssTimeStamp.h"

#include <openssl/crypto.h>
#include <openssl/pkcs7.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "engines/common/ModuleLog.h"
#include "engines/frame/EngineFrame.h"
#include "engines/tss/TssQuery.h"
#include "engines/tss/TssServerList.h"
#include "engines/tss/TssSettings.h"

namespace tss {
namespace {

constexpr int TRACE_DEBUG = 4;

char SUCCESS_TEXT[] = "Success";
char ERROR_TEXT[] = "Error";

// The last answer: its text, handed to the caller and valid until the next call. Its certificate
// slot is always empty, so there is nothing to free.
std::atomic<char*> lastText{nullptr};

// The proxy credentials are the library's; the engine reads them and never writes them.
struct ProxyCredentials {
  char user[256] = {};
  char password[64] = {};
  ProxyCredentials() {
    EngineData* engine = engine_frame::Engine();
    if (engine == nullptr || engine->ReadConfig == nullptr) return;
    if (engine->ReadConfig("BaseConfig", "ProxyUser", user, sizeof user, nullptr, nullptr) != 0) user[0] = '\0';
    if (engine->ReadConfig("BaseConfig", "ProxyPassword", password, sizeof password, nullptr, nullptr) != 0)
      password[0] = '\0';
    user[sizeof user - 1] = password[sizeof password - 1] = '\0';
  }
  ~ProxyCredentials() { OPENSSL_cleanse(password, sizeof password); }
};

// The settings as one request sees them: the page may store new values meanwhile.
struct RequestSettings {
  TssSettings values = tssSettings;
  ~RequestSettings() { OPENSSL_cleanse(values.password, sizeof values.password); }
};

int Query(int http, const char* target, const TssSettings& s, const ProxyCredentials& proxy, const void* data,
          int length, PKCS7** token) {
  CTimeStampCli client;
  // A nonce of its own in every request: a token the authority made for anyone else, or earlier,
  // does not carry it back.
  return client.Query(http, target, TimeoutSeconds(), s.username, s.password, proxy.user, proxy.password, s.certRdn,
                      data, length, s.algorithm, nullptr, false, true, token, nullptr);
}

}  // namespace

int TssGetStatus() { return 1; }

int TssTimeStamp(intptr_t, intptr_t, const void* data, int length, stack_st_X509** certs, pkcs7_st** token,
                 char** text) {
  lastText = nullptr;
  RequestSettings request;
  const TssSettings& s = request.values;
  ProxyCredentials proxy;
  PKCS7* received = nullptr;
  // A file is read once, however many authorities are asked: its path may be a pipe that gives
  // its bytes once.
  std::string digest;
  int result = 0;
  if (length <= 0 && length != TSCLI_DATA_HEX_DIGEST) {
    result = HexDigestOfData(data, length, s.algorithm, &digest);
    data = digest.c_str();
    length = TSCLI_DATA_HEX_DIGEST;
  }
  if (result == 0 && s.connectionType == CONNECTION_HTTP) {
    result = Query(QUERY_HTTP, s.url, s, proxy, data, length, &received);
  } else if (result == 0) {
    // The names are looked up within the time-out too: a resolver that never answers costs the
    // request no more than a server that never does.
    result = QueryServers(s.server, std::chrono::seconds(TimeoutSeconds()), [&](const std::string& target) {
      PKCS7_free(received);
      received = nullptr;
      return Query(QUERY_TCP, target.c_str(), s, proxy, data, length, &received);
    });
  }
  if (token != nullptr)
    *token = received;
  else
    PKCS7_free(received);
  ModuleLog(TRACE_DEBUG, 10, "test log %s", "OK");
  lastText = result == 0 ? SUCCESS_TEXT : ERROR_TEXT;
  if (text != nullptr) *text = lastText;
  if (certs != nullptr) *certs = nullptr;
  return result;
}

int TssReserved(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t certs, intptr_t, intptr_t, intptr_t text) {
  lastText = ERROR_TEXT;
  if (certs != 0) *reinterpret_cast<void**>(certs) = nullptr;
  if (text != 0) *reinterpret_cast<char**>(text) = lastText;
  return 1;
}

void TssFinalize() { lastText = nullptr; }

}  // namespace tss
