/*
 * Keeps the three callbacks LumadexSetCallGate installs in atomics, so calls on any thread read
 * them while they are replaced, and turns the library's placement steps into the C structs those
 * callbacks take. CallAbandoned and MayPlaceOutput ask the abandoned callback; PlacementNotices
 * and NoteOutputPlaced pass each step with a number from NewOutputNumber.
 */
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
  // Loaded once into a local, so the test and the call use the same value.
  int (*abandoned)(void) = abandonedGate.load();
  return abandoned && abandoned() != 0;
}

int CallGateAbandoned() { return CallAbandoned() ? 1 : 0; }

bool KeepsReplaced() { return placedNotice.load() != nullptr; }

bool MayPlaceOutput() { return !CallAbandoned(); }

namespace {

std::atomic<unsigned long long> outputs{0};

// The strings point into target and step, so the struct holds only while both live: a notice must
// copy what it keeps.
LumadexPlacementStep Across(const std::string& target, unsigned long long output, const platform::PlacementStep& step) {
  LumadexPlacementStep across{};
  across.output = output;
  across.stage = static_cast<int>(step.stage);
  across.target = target.c_str();
  across.folder = step.folder;
  across.name = step.name.c_str();
  across.temporary = step.temporary.c_str();
  across.outputStamp = StampAcross(step.output);
  across.kept = step.kept.c_str();
  across.keptStamp = StampAcross(step.keptStamp);
  return across;
}

}  // namespace

// Pre-increment from 0, so the first number is 1.
unsigned long long NewOutputNumber() { return ++outputs; }

platform::PlacementObserver PlacementNotices(const std::string& target, unsigned long long output) {
  if (!placingNotice.load()) return {};
  // target is copied into the observer, which outlives this call. The notice is loaded again at
  // each step; a step after it was cleared goes on as noted.
  return [target, output](const platform::PlacementStep& step) {
    const LumadexPlacingNotice placing = placingNotice.load();
    if (!placing) return true;
    const LumadexPlacementStep across = Across(target, output, step);
    return placing(&across) != 0;
  };
}

bool NoteOutputPlaced(const std::string& target, unsigned long long number, const platform::PlacedOutput& output) {
  const LumadexPlacedNotice placed = placedNotice.load();
  if (!placed) return false;
  platform::PlacementStep step;
  step.stage = platform::PlacementStep::Stage::PLACED;
  step.folder = output.folder.Descriptor();
  step.name = output.name;
  step.output = output.stamp;
  if (output.kept) {
    step.kept = output.kept->name;
    step.keptStamp = output.kept->stamp;
  }
  const LumadexPlacementStep across = Across(target, number, step);
  return placed(&across) != 0;
}
