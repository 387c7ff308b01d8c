// What the suite's bus servers write into their activation files, and where.
#pragma once

#include <string>

namespace wrapperservice {

// path quoted for an activation file's Exec= line, which dbus-daemon splits as a shell would.
std::string ShellQuoted(const std::string& path);

// <prefix>/share/dbus-1/services/<busName>.service for the program at exePath: the prefix is two
// levels above an installation in "<prefix>/lib/lumadex", else the program's own folder (a
// build's stage).
std::string PrefixActivationFile(const std::string& exePath, const std::string& busName);
// $XDG_DATA_HOME/dbus-1/services/<busName>.service.
std::string PerUserActivationFile(const std::string& busName);

}  // namespace wrapperservice
