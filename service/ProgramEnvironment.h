// What every bus server of the suite asks of its surroundings at start.
#pragma once

#include <string>

namespace wrapperservice {

// A display to show windows on: QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY is set.
bool DisplayConfigured();
// The running program's own path; empty when it cannot be read.
std::string ProgramPath();
// path quoted for an activation file's Exec= line, which dbus-daemon splits as a shell would.
std::string ShellQuoted(const std::string& path);

}  // namespace wrapperservice
