// The OCSP engine's settings block (section "Plugins\OcspPlugin") and what the engine reads of
// the library's own settings.
#pragma once

#include <string>

constexpr const char* OCSP_ENGINE_NAME = "CRLB_ENGINE";

constexpr int OCSP_HOSTS_SIZE = 2048;
constexpr int OCSP_PATH_SIZE = 1024;

// Where responders come from ("policy flag"). Other stored values take none from either source.
constexpr int OCSP_POLICY_CERTIFICATE = 0;
constexpr int OCSP_POLICY_SETTING = 1;
constexpr int OCSP_POLICY_SETTING_THEN_CERTIFICATE = 2;

// Seconds of the whole check of a certificate, whatever number of responders it asks. The range
// keeps every check limited in time, and its milliseconds within an int.
constexpr int OCSP_DEFAULT_TIMEOUT = 300;
constexpr int OCSP_MIN_TIMEOUT = 1;
constexpr int OCSP_MAX_TIMEOUT = 86400;
// What the page stores for an empty time-out edit.
constexpr int OCSP_PAGE_EMPTY_TIMEOUT = 5;

struct OcspSettings {
  int enabled;
  char hostName[OCSP_HOSTS_SIZE];  // "host name": responder URLs separated by ";"
  int policyFlag;                  // "policy flag"
  int timeout;                     // "timeout", seconds
  // "trusted responders": a PEM file of responder certificates whose signatures are accepted
  // for any certificate, beside the issuer and the responders it certified.
  char trustedResponders[OCSP_PATH_SIZE];
};
extern OcspSettings ocspSettings;

// After every load: trailing blanks of the host list removed.
void NormaliseOcspSettings();
// The time-out of one check in milliseconds, within the range whatever the block holds.
int OcspTimeoutMilliseconds();

// The proxy credentials of the library's "BaseConfig" section, read at each use and wiped
// when dropped.
struct ProxyCredentials {
  std::string user;
  std::string password;
  ProxyCredentials() = default;
  ProxyCredentials(const ProxyCredentials&) = delete;
  ProxyCredentials& operator=(const ProxyCredentials&) = delete;
  ~ProxyCredentials();
};
void ReadProxyCredentials(ProxyCredentials* out);
