#include "engines/ocsp/OcspSettings.h"

#include <openssl/crypto.h>

#include <vector>

#include "engines/common/TextUtil.h"
#include "engines/frame/EngineFrame.h"

OcspSettings ocspSettings;

namespace {

constexpr int PROXY_USER_SIZE = 256;
constexpr int PROXY_PASSWORD_SIZE = 64;

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string ReadBaseText(const char* key, int size) {
  EngineData* engine = engine_frame::Engine();
  if (!engine || !engine->ReadConfig) return {};
  std::vector<char> buffer(static_cast<size_t>(size), 0);
  std::string value;
  if (engine->ReadConfig("BaseConfig", key, buffer.data(), size, nullptr, nullptr) == 0) {
    buffer.back() = 0;
    value = buffer.data();
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return value;
}

}  // namespace

void NormaliseOcspSettings() { TrimRightBlanks(ocspSettings.hostName, -1); }

int OcspTimeoutMilliseconds() {
  int seconds = ocspSettings.timeout;
  if (seconds < OCSP_MIN_TIMEOUT || seconds > OCSP_MAX_TIMEOUT) seconds = OCSP_DEFAULT_TIMEOUT;
  return seconds * 1000;
}

ProxyCredentials::~ProxyCredentials() {
  Wipe(user);
  Wipe(password);
}

void ReadProxyCredentials(ProxyCredentials* out) {
  out->user = ReadBaseText("ProxyUser", PROXY_USER_SIZE);
  out->password = ReadBaseText("ProxyPassword", PROXY_PASSWORD_SIZE);
}
