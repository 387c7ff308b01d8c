#include "library/signature/CallGate.h"

#include <atomic>

#include "engines/common/NetworkWait.h"

namespace {

std::atomic<int (*)(void)> abandonedGate{nullptr};
std::atomic<void (*)(const char*, unsigned long long, unsigned long long)> placedNotice{nullptr};

}  // namespace

extern "C" void LumadexSetCallGate(int (*abandoned)(void),
                                   void (*placed)(const char* target, unsigned long long device,
                                                  unsigned long long inode)) {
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

void NoteOutputPlaced(const std::string& target, const platform::FileIdentity& identity) {
  if (void (*placed)(const char*, unsigned long long, unsigned long long) = placedNotice.load())
    placed(target.c_str(), identity.device, identity.inode);
}
