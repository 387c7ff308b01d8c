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
// abandoned: nonzero when the call running on the calling thread is abandoned; asked before every
// read of a call's input, right before each output is renamed to its final name, and all along
// every wait on a network peer (a time-stamp authority, in the library or an engine), on the
// call's threads. placed: an output of the call running on the calling thread now holds its final
// name, target: the entry name of the folder open as folder (a descriptor the process duplicates
// to keep; the folder may have been moved since target was written); device and inode name the
// file placed. kept, when not null, is the name in that folder of the file the output replaced,
// kept aside (keptDevice, keptInode). placed answers nonzero when the process takes charge of the
// output and the file kept (platform::DropKept once the answer is out, platform::TakeBackOutput
// when the call is abandoned), zero to have the file kept dropped at once. Until placed answers,
// LumadexRemoveUnfinishedOutputs takes the output back itself. placing: right before an output
// of that call is given its final name, name of the folder open as folder, from the temporary
// name temporary there, for a process that notes it where a crash leaves the note. Any may be
// null (the default: nothing is abandoned, nobody hears, nothing is kept).
using LumadexPlacingNotice = void (*)(const char* target, int folder, const char* name, const char* temporary);
using LumadexPlacedNotice = int (*)(const char* target, int folder, const char* name, unsigned long long device,
                                    unsigned long long inode, const char* kept, unsigned long long keptDevice,
                                    unsigned long long keptInode);
__attribute__((visibility("default"))) void LumadexSetCallGate(int (*abandoned)(void), LumadexPlacingNotice placing,
                                                               LumadexPlacedNotice placed);
}

// Whether the process has abandoned the call running on this thread.
bool CallAbandoned();
// The same as the engines' host service and the shared network waits take it: 1 or 0.
int CallGateAbandoned();
// Whether the process hears of the outputs placed, and so an output keeps what it replaces.
bool KeepsReplaced();
// The call on this thread is about to place output, its temporary file named, under its target's
// name; true when it may (the call is not abandoned).
bool MayPlaceOutput(const std::string& target, const platform::AtomicOutput& output);
// The call on this thread placed output (target by its path) in place of the file kept (if any).
// True when the process took charge of it.
bool NoteOutputPlaced(const std::string& target, const platform::PlacedOutput& output);
