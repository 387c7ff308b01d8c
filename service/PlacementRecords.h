// A note on disk, in a folder of the service's own that outlives the user's session (the XDG state
// folder), of each output a call places under its final name: the folder (by its path and
// identity), the name, the temporary name the output comes from, the name the file it replaces is
// kept under, and the stamps of both (platform::FileStamp: besides the inode number, the birth
// time where the file system gives it, the size and the change time), rewritten at each step of
// the placement from the moment before the output takes any name. Marked once the call's answer
// has been handed to its bus, and gone once the call is settled. A service killed in between
// leaves the note, and the next one to start settles what it names: an unanswered call's output
// goes and the file it replaced takes its name again; an answered one's replaced file goes. It
// acts only on files that match their stamps: on any doubt it leaves every file where it is and
// says where the earlier file is; a file the note does not describe is never moved or removed.
// A note whose folder is not found stays, said once, until the folder is back.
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

  // The service's folder of notes: lumadex/uscite in the user's state folder ($XDG_STATE_HOME,
  // else ~/.local/state), which a log-out leaves, made private when missing; empty when none can
  // be had.
  static std::string DefaultFolder();

  // The first step of an output's placement (PlacementStep): the note's own name, empty when
  // none was made (no folder of notes, or it cannot be written, which the log says).
  std::string Placing(const platform::PlacementStep& step);
  // A later step of the same placement: the note says it instead.
  void Step(const std::string& note, const platform::PlacementStep& step);
  // The call's answer has been handed to its bus: what the note names is to stay.
  void Answering(const std::string& note);
  // Settled: the note goes.
  void Settled(const std::string& note);

  // Settles what the notes left by services that ended before they settled them name (a process
  // ended, a zombie, or another process under its number), and removes those notes; the notes of
  // services still running stay, and so do those whose folder is not found.
  void SettleLeftOvers();

 private:
  bool Write(const std::string& note, const platform::PlacementStep& step);

  std::string folder_;
  std::atomic<unsigned> sequence_{0};
};

}  // namespace wrapperservice
