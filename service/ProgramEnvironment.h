// What the suite's bus servers write into their activation files.
#pragma once

#include <string>

namespace wrapperservice {

// path quoted for an activation file's Exec= line, which dbus-daemon splits as a shell would.
std::string ShellQuoted(const std::string& path);

}  // namespace wrapperservice
