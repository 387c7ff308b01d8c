// For a process that runs the library's calls for others (the signing service, for the programs
// on its bus): a call whose answer nobody waits for any more (its caller left, or the process
// lost the bus the answer would travel on) is abandoned. It reads its inputs no further and
// places no output under its final name: it fails, and its temporary files are gone, so that the
// disk says what its caller was told. The process also hears of every output placed, so that it
// can take back one placed in the moment before it abandoned the call; the file an output
// replaced is then kept aside under a name of the output's own until the process drops it (the
// answer is out) or puts it back (the call was abandoned).
#pragma once

#include <optional>
#include <string>

#include "platform/AtomicOutput.h"

extern "C" {
// A file's stamp (platform::FileStamp) across the library's edge: the size, birth time, change
// time and modification time count only where their flags are set.
struct LumadexFileStamp {
  unsigned long long device, inode, size;
  int sized, born, changed;
  long long bornSeconds, changedSeconds;
  unsigned bornNanoseconds, changedNanoseconds;
  int modified;
  long long modifiedSeconds;
  unsigned modifiedNanoseconds;
};
// A step of an output's placement (platform::PlacementStep): output is the output's number, the
// same at each of its steps and another for each output; stage is the step's
// platform::PlacementStep::Stage; target the output's path as the call named it; folder the
// descriptor of the folder it is placed in (the process duplicates it to keep; the folder may
// have been moved since target was written); name its name there, temporary the name it comes
// from; kept, when not empty, the name in that folder of the file it replaces, kept aside.
struct LumadexPlacementStep {
  unsigned long long output;
  int stage;
  const char* target;
  int folder;
  const char* name;
  const char* temporary;
  struct LumadexFileStamp outputStamp;
  const char* kept;
  struct LumadexFileStamp keptStamp;
};
// abandoned: nonzero when the call running on the calling thread is abandoned; asked before every
// read of a call's input, right before each output is renamed to its final name, and all along
// every wait on a network peer (a time-stamp authority, in the library or an engine), on the
// call's threads. placing: each step of the placement of an output of that call, from the moment
// before the output takes any name in its folder until it stands under its final name, for a
// process that notes it where a kill leaves the note; it answers nonzero once the step is noted,
// zero when it could not be, and the output is then not placed (the call fails as an output that
// could not be written, 20106, the name as it was). placed: the output now holds its final
// name (a step of stage PLACED). placed answers nonzero when the process takes charge of the
// output and the file kept (platform::DropKept once the answer is out, platform::TakeBackOutput
// when the call is abandoned), zero to have the file kept dropped at once. Until placed answers,
// LumadexRemoveUnfinishedOutputs takes the output back itself. Any may be null (the default:
// nothing is abandoned, nobody hears, nothing is kept).
using LumadexPlacingNotice = int (*)(const struct LumadexPlacementStep* step);
using LumadexPlacedNotice = int (*)(const struct LumadexPlacementStep* placed);
__attribute__((visibility("default"))) void LumadexSetCallGate(int (*abandoned)(void), LumadexPlacingNotice placing,
                                                               LumadexPlacedNotice placed);
}

// The stamps both ways across the edge.
inline LumadexFileStamp StampAcross(const platform::FileStamp& stamp) {
  LumadexFileStamp across{};
  across.device = stamp.identity.device;
  across.inode = stamp.identity.inode;
  across.sized = stamp.size ? 1 : 0;
  across.size = stamp.size.value_or(0);
  if (stamp.born) {
    across.born = 1;
    across.bornSeconds = stamp.born->seconds;
    across.bornNanoseconds = stamp.born->nanoseconds;
  }
  if (stamp.changed) {
    across.changed = 1;
    across.changedSeconds = stamp.changed->seconds;
    across.changedNanoseconds = stamp.changed->nanoseconds;
  }
  if (stamp.modified) {
    across.modified = 1;
    across.modifiedSeconds = stamp.modified->seconds;
    across.modifiedNanoseconds = stamp.modified->nanoseconds;
  }
  return across;
}
inline platform::FileStamp StampFrom(const LumadexFileStamp& across) {
  platform::FileStamp stamp =
      platform::FileStamp::Of({static_cast<dev_t>(across.device), static_cast<ino_t>(across.inode)});
  if (across.sized) stamp.size = across.size;
  if (across.born) stamp.born = platform::FileTime{across.bornSeconds, across.bornNanoseconds};
  if (across.changed) stamp.changed = platform::FileTime{across.changedSeconds, across.changedNanoseconds};
  if (across.modified) stamp.modified = platform::FileTime{across.modifiedSeconds, across.modifiedNanoseconds};
  return stamp;
}
// A step as the process hears of it; the strings are the step's (platform::PlacementStep).
inline platform::PlacementStep StepFrom(const LumadexPlacementStep& across) {
  platform::PlacementStep step;
  step.stage = static_cast<platform::PlacementStep::Stage>(across.stage);
  step.folder = across.folder;
  step.name = across.name ? across.name : "";
  step.temporary = across.temporary ? across.temporary : "";
  step.output = StampFrom(across.outputStamp);
  step.kept = across.kept ? across.kept : "";
  step.keptStamp = StampFrom(across.keptStamp);
  return step;
}

// Whether the process has abandoned the call running on this thread.
bool CallAbandoned();
// The same as the engines' host service and the shared network waits take it: 1 or 0.
int CallGateAbandoned();
// Whether the process hears of the outputs placed, and so an output keeps what it replaces.
bool KeepsReplaced();
// The call on this thread is about to place output, its temporary file named, under its target's
// name; true when it may (the call is not abandoned).
bool MayPlaceOutput();
// A number for an output of this process, another each time.
unsigned long long NewOutputNumber();
// The observer of the placement of the output of that number (target by its path) that tells the
// process of each step; none when the process does not hear of them.
platform::PlacementObserver PlacementNotices(const std::string& target, unsigned long long output);
// The call on this thread placed the output of that number (target by its path) in place of the
// file kept (if any). True when the process took charge of it.
bool NoteOutputPlaced(const std::string& target, unsigned long long number, const platform::PlacedOutput& output);
