// A note on disk, in a private folder of the service's, of each output a call is about to place
// under its final name: the folder by its path, the name, the temporary name it comes from (under
// which the file it replaces then stays) and the output's identity. Made before the output takes
// the name, marked once the call's answer is going out, and gone once the call is settled. A
// service killed in between leaves the note, and the next one to start settles what it names: an
// unanswered call's output goes and the file it replaced takes its name again; an answered one's
// replaced file goes; what cannot be settled is named in the log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "platform/AtomicOutput.h"

namespace wrapperservice {

class PlacementRecords {
 public:
  // folder: where the notes are kept (made private when missing); empty for none.
  explicit PlacementRecords(std::string folder);

  // The output at temporary in the folder open as folder is about to take name: the note's own
  // name, empty when none was made (no folder of notes, or it cannot be written, which the log
  // says).
  std::string Placing(int folder, const std::string& name, const std::string& temporary);
  // The call's answer is going out: what the note names is to stay.
  void Answering(const std::string& note);
  // Settled: the note goes.
  void Settled(const std::string& note);

  // Settles what the notes left by services that ended before they settled them name, and removes
  // those notes; the notes of services still running stay.
  void SettleLeftOvers();

 private:
  std::string folder_;
  std::atomic<unsigned> sequence_{0};
};

}  // namespace wrapperservice
