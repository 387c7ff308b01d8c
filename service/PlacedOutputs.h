// The outputs the library placed under their final names for the call the session worker runs,
// each with the file it replaced, which the library keeps aside under a name of the output's own
// meanwhile. A call abandoned after one of them took its name (its caller left, or the bus was
// lost, in the moment between the library's last look and the rename, or after the rename and
// before the answer went out) takes them back and puts the files they replaced back in their
// place, so that the disk says what its caller was told and nothing that was there before the
// call is lost. When the answer goes out, the files kept aside go. Noted and settled on the worker;
// a stop that cannot wait for the worker takes them back from the GUI thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AtomicOutput.h"

namespace wrapperservice {

class PlacedOutputs {
 public:
  void Note(std::string target, platform::FileIdentity identity, std::optional<platform::KeptFile> kept = {});
  // Each output noted goes while its name still leads to the very file placed (not one that
  // another program put there since), the last first, and the file it replaced takes its name
  // again; all are forgotten.
  void TakeBack();
  // The answer goes out: the files kept aside go, and the outputs are forgotten.
  void Release();

 private:
  struct Output {
    std::string target;
    platform::FileIdentity identity;
    std::optional<platform::KeptFile> kept;
  };
  std::mutex mutex_;
  std::vector<Output> placed_;
};

}  // namespace wrapperservice
