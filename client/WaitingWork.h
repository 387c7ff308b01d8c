// Long file work (hashing, copying) on a thread of its own while the window keeps painting behind
// the waiting splash: a large document must not freeze the program.
#pragma once

#include <functional>

namespace kdl {

// Runs work on a worker thread and returns when it has ended. Meanwhile the GUI thread runs its
// events without user input, with the waiting splash shown (started for this work when none
// runs, and left afterwards as it was found). Off the GUI thread, or without an application, the
// work runs in place. work must not touch widgets.
void RunWithWaitingSplash(const std::function<void()>& work);

// The splash's requests are queued: lets those already asked for land on the GUI thread, so that
// its window shows what was asked last before anyone reads it.
void LandWaitingSplashRequests();

}  // namespace kdl
