// A note on disk, in a folder of the service's own that outlives the user's session (the XDG state
// folder), of each output a call places under its final name: the folder (by its path and
// identity), the name, the temporary name the output comes from, the name the file it replaces is
// kept under, and the stamps of both (platform::FileStamp: besides the inode number, the birth
// time where the file system gives it, the size, the change time and the modification time),
// rewritten at each step of the placement from the moment before the output takes any name; a
// step that cannot be noted is not taken. Marked once the call's outcome is decided, before its
// answer goes out, and gone once the call is settled. A service killed in between leaves the note,
// and the next one to start on the same machine settles what it names: an unanswered call's
// output goes and the file it replaced takes its name again; an answered one's replaced file goes.
// It acts only on files that match their stamps, and notes each name it gives the earlier file
// before the file takes it; on any doubt it leaves every file where it is and says where the
// earlier file is, naming a file only where its stamp shows it. A file the note does not describe
// is never moved or removed. A note whose folder is not found stays, said once, until the folder
// is back; one it cannot read (an earlier service's form) is set aside, said, and acted on in no
// way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "platform/AtomicOutput.h"

namespace wrapperservice {

class PlacementRecords {
 public:
  // folder: where the notes are kept; empty for none (nothing is noted, and nothing refused).
  explicit PlacementRecords(std::string folder);

  // The service's folder of notes: lumadex/uscite in the user's state folder ($XDG_STATE_HOME,
  // else ~/.local/state), which a log-out leaves, made private when missing; empty when there is
  // no state folder. Each use takes it only as a folder of the user's own, made private again
  // where others may enter it; another user's is refused, and so is every note then.
  static std::string DefaultFolder();

  // Whether notes are kept at all.
  bool Keeping() const { return !folder_.empty(); }

  // The first step of an output's placement (PlacementStep): the note's own name, empty when
  // none was made (no folder of notes, or it cannot be written, which the log says).
  std::string Placing(const platform::PlacementStep& step);
  // A later step of the same placement: the note says it instead. False when it cannot (said).
  bool Step(const std::string& note, const platform::PlacementStep& step);
  // The call's outcome is decided and its answer about to go out: what the note names is to stay.
  // With answering false, the mark is taken off again. False when the note cannot be marked so.
  bool Answering(const std::string& note, bool answering = true);
  // Settled: the note goes.
  void Settled(const std::string& note);

  // Settles what the notes left by services of this machine that ended before they settled them
  // name (a process ended, a zombie, or another process under its number), and removes those
  // notes; the notes of services still running stay, and so do those of other machines and those
  // whose folder is not found. A folder of notes that cannot be used is said.
  void SettleLeftOvers();

 private:
  bool Write(const std::string& note, const platform::PlacementStep& step);

  std::string folder_;
  std::atomic<unsigned> sequence_{0};
};

}  // namespace wrapperservice
