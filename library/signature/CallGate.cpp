#include "library/signature/CallGate.h"

#include <atomic>

#include "engines/common/NetworkWait.h"

namespace {

std::atomic<int (*)(void)> abandonedGate{nullptr};
std::atomic<LumadexPlacingNotice> placingNotice{nullptr};
std::atomic<LumadexPlacedNotice> placedNotice{nullptr};

}  // namespace

extern "C" void LumadexSetCallGate(int (*abandoned)(void), LumadexPlacingNotice placing, LumadexPlacedNotice placed) {
  abandonedGate = abandoned;
  placingNotice = placing;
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

bool MayPlaceOutput(const std::string& target, const platform::AtomicOutput& output) {
  if (CallAbandoned()) return false;
  if (const LumadexPlacingNotice placing = placingNotice.load())
    placing(target.c_str(), output.Folder(), output.Name().c_str(), output.TemporaryName().c_str());
  return true;
}

bool NoteOutputPlaced(const std::string& target, const platform::PlacedOutput& output) {
  const LumadexPlacedNotice placed = placedNotice.load();
  const std::optional<platform::KeptFile>& kept = output.kept;
  return placed &&
         placed(target.c_str(), output.folder.Descriptor(), output.name.c_str(), output.identity.device,
                output.identity.inode, kept ? kept->name.c_str() : nullptr, kept ? kept->identity.device : 0,
                kept ? kept->identity.inode : 0) != 0;
}
