// The library's start in this process, shared by every toolkit object: one start, published
// only once the library has started, and one unload at the end.
#pragma once

#include "platform/Hwnd.h"

namespace toolkit {

// Starts the library unless a start was made: 0, or 8889 when one was (a start in progress is
// waited for first, so that an 8889 always means a started library).
long StartLibrary(HWND owner, const char* configFile);
bool LibraryStarted();
// Unloads the library when it was started; every member answers as before a start afterwards.
void UnloadLibrary();

}  // namespace toolkit
