// The program's whole run: refused without a display, then the application object's start and
// the event loop.
#pragma once

#include "client/KdlHooks.h"

namespace kdl {

// Whether a window can be shown: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set.
bool HasDisplay();

// The arguments after the program are files and folders to add to the list.
int Main(int argc, char** argv, const Hooks& hooks = {});

}  // namespace kdl
