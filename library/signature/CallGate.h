// For a process that runs the library's calls for others (the signing service, for the programs
// on its bus): a call whose answer nobody waits for any more (its caller left, or the process
// lost the bus the answer would travel on) is abandoned. It reads its inputs no further and
// places no output under its final name: it fails, and its temporary files are gone, so that the
// disk says what its caller was told. The process also hears of every output placed, so that it
// can take back one placed in the moment before it abandoned the call.
#pragma once

#include <string>

#include "platform/AtomicOutput.h"

extern "C" {
// abandoned: nonzero when the call running on the calling thread is abandoned; asked before every
// read of a call's input, right before each output is renamed to its final name, and all along
// every wait on a network peer (a time-stamp authority, in the library or an engine), on the
// call's threads. placed: an output of the call running on the calling thread now holds its final
// name, target; device and inode name the file placed. Either may be null (the default: nothing
// is abandoned, nobody hears).
__attribute__((visibility("default"))) void LumadexSetCallGate(int (*abandoned)(void),
                                                              void (*placed)(const char* target,
                                                                             unsigned long long device,
                                                                             unsigned long long inode));
}

// Whether the process has abandoned the call running on this thread.
bool CallAbandoned();
// The same as the engines' host service and the shared network waits take it: 1 or 0.
int CallGateAbandoned();
// The call on this thread placed target, the file identity.
void NoteOutputPlaced(const std::string& target, const platform::FileIdentity& identity);
