#include "library/signature/CallGate.h"

#include <atomic>

#include "engines/common/NetworkWait.h"

namespace {

std::atomic<int (*)(void)> abandonedGate{nullptr};
using PlacedNotice = int (*)(const char*, unsigned long long, unsigned long long, const char*, unsigned long long,
                             unsigned long long);
std::atomic<PlacedNotice> placedNotice{nullptr};

}  // namespace

extern "C" void LumadexSetCallGate(int (*abandoned)(void), PlacedNotice placed) {
  abandonedGate = abandoned;
  placedNotice = placed;
  // The library's own waits on a network peer (NetworkWait.h) ask the gate too.
  SetCallAbandonedProbe(abandoned ? &CallGateAbandoned : nullptr);
}

bool CallAbandoned() {
  int (*abandoned)(void) = abandonedGate.load();
  return abandoned && abandoned() != 0;
}

int CallGateAbandoned() { return CallAbandoned() ? 1 : 0; }

bool KeepsReplaced() { return placedNotice.load() != nullptr; }

bool NoteOutputPlaced(const std::string& target, const platform::FileIdentity& identity,
                      const std::optional<platform::KeptFile>& kept) {
  const PlacedNotice placed = placedNotice.load();
  return placed &&
         placed(target.c_str(), identity.device, identity.inode, kept ? kept->path.c_str() : nullptr,
                kept ? kept->identity.device : 0, kept ? kept->identity.inode : 0) != 0;
}
