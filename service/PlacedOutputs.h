// The outputs the library placed under their final names for the call the session worker runs,
// each with the file it replaced, which the library keeps aside under a name of the output's own
// meanwhile, all through the folder they stand in (held open, wherever it is moved). A call
// abandoned after one of them took its name (its caller left, or the bus was lost, in the moment
// between the library's last look and the rename, or after the rename and before the call's
// outcome was decided) takes them back and puts the files they replaced back in their place, so
// that the disk says what its caller was told and nothing that was there before the call is lost.
// Once the outcome is decided and noted, right before the answer goes out, the outputs stay
// whatever becomes of the caller or the bus, and the files kept aside go. Each step of a placement
// is noted on disk (PlacementRecords) until the call is settled; a step that cannot be noted is not
// taken. Noted and settled on the worker; a stop that cannot wait for the worker settles them from
// another thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/AtomicOutput.h"
#include "service/PlacementRecords.h"

namespace wrapperservice {

class PlacedOutputs {
 public:
  // records, when given, keeps the notes of the outputs on disk until they are settled.
  explicit PlacedOutputs(PlacementRecords* records = nullptr) : records_(records) {}
  // A step of the placement of the output numbered output (the same number at each of its steps):
  // its note is made at its first step and says each later one. False when the step could not be
  // noted: the placement does not go on.
  bool Placing(unsigned long long output, const platform::PlacementStep& step);
  // target: the output's path, for the log.
  void Note(std::string target, platform::PlacedOutput output);
  // Unless the outcome has been decided (Answering), each output noted goes while its name still
  // leads to the very file placed (not one that another program put there since, nor one that
  // took its inode number), the last first, and the file it replaced takes its name again; once
  // it has, the files kept go instead (Release). All are forgotten.
  void TakeBack();
  // The call's outcome is decided, its answer about to go out: its notes say so from now on, and
  // the outputs stay, whatever ends the call. False when a note could not be marked so: the
  // outcome stays undecided (every mark taken off again), for the caller to take the outputs back.
  bool Answering();
  // The files kept aside go (a file that cannot go is named in the log), and the outputs are
  // forgotten.
  void Release();

 private:
  void ReleaseLocked();
  void SettleNotesLocked();

  struct Output {
    std::string target;
    platform::PlacedOutput output;
  };
  std::mutex mutex_;
  std::vector<Output> placed_;
  bool answering_ = false;
  PlacementRecords* const records_;
  // Each output's number and the name of its note.
  std::vector<std::pair<unsigned long long, std::string>> notes_;
};

}  // namespace wrapperservice
