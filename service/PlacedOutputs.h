// The outputs the library placed under their final names for the call the session worker runs.
// A call abandoned after one of them took its name (its caller left, or the bus was lost, in the
// moment between the library's last look and the rename, or after the rename and before the
// answer went out) takes them back, so that the disk says what its caller was told. Worker only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/AtomicOutput.h"

namespace wrapperservice {

class PlacedOutputs {
 public:
  void Note(std::string target, platform::FileIdentity identity) {
    placed_.emplace_back(std::move(target), identity);
  }
  // Removes each output noted whose name still leads to the very file placed (not one that
  // another program put there since), and forgets them all.
  void TakeBack();
  void Forget() { placed_.clear(); }

 private:
  std::vector<std::pair<std::string, platform::FileIdentity>> placed_;
};

}  // namespace wrapperservice
