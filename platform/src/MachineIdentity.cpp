/*
 * Reports the machine id text, read from /etc/machine-id or from the file LUMADEX_MACHINE_ID_FILE
 * names, with trailing newlines and spaces removed. Also derives a 32-bit volume serial.
 */
#include "platform/MachineIdentity.h"

#include <cstdlib>
#include <mutex>

#include "platform/AtomicFile.h"

namespace platform {
namespace {
std::mutex overrideMutex;
std::optional<uint32_t> serialOverride;
}  // namespace

std::string MachineId() {
  const char* env = getenv("LUMADEX_MACHINE_ID_FILE");
  std::string path = (env && *env) ? env : "/etc/machine-id";
  std::string text;
  if (!ReadWholeFile(path, &text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void SetVolumeSerialOverride(std::optional<uint32_t> serial) {
  std::lock_guard<std::mutex> lock(overrideMutex);
  serialOverride = serial;
}

// Sources are tried in order: an override set in code, then LUMADEX_VOLUME_SERIAL parsed whole in
// any C base (so "0x1A" gives 26), then the machine id's first eight characters read as hex, e.g.
// "3f2a91c0..." gives 0x3f2a91c0.
std::optional<uint32_t> VolumeSerial() {
  {
    std::lock_guard<std::mutex> lock(overrideMutex);
    if (serialOverride) return serialOverride;
  }
  if (const char* env = getenv("LUMADEX_VOLUME_SERIAL"); env && *env) {
    char* end = nullptr;
    unsigned long v = strtoul(env, &end, 0);
    if (end && *end == 0) return static_cast<uint32_t>(v);
  }
  std::string id = MachineId();
  if (id.size() < 8) return std::nullopt;
  char* end = nullptr;
  std::string head = id.substr(0, 8);
  unsigned long v = strtoul(head.c_str(), &end, 16);
  if (!end || *end) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace platform
