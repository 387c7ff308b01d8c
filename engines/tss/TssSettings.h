// The time-stamp engine's settings block, kept under "Plugins\TSSPlugin" by the frame.
#pragma once

namespace tss {

constexpr int CONNECTION_TCP = 0;
constexpr int CONNECTION_HTTP = 1;

constexpr int DEFAULT_TIMEOUT_SECONDS = 20;
// A time-out of 0 would mean no limit at all; such stored values fall back to the default.
constexpr int MIN_TIMEOUT_SECONDS = 1;
constexpr int MAX_TIMEOUT_SECONDS = 3600;

// The RFC 3161 TCP port of an authority listed without one.
constexpr int DEFAULT_TSA_PORT = 318;

struct TssSettings {
  int enabled;
  int connectionType;  // CONNECTION_TCP or CONNECTION_HTTP
  char server[2048];   // the TCP authorities, "host[:port|+port],..."
  char url[2048];      // the HTTP(S) authority
  char username[256];
  char password[64];
  char certRdn[512];   // subject text of the HTTPS client certificate
  int timeout;         // seconds
  int algorithm;       // 0 SHA-256, 1 SHA-1, 2 RIPEMD-160
};

extern TssSettings tssSettings;

// The time-out the queries work with: the setting, or its default when the block holds a value
// the page has not yet been made to respect.
int TimeoutSeconds();

}  // namespace tss
