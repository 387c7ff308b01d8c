// What the suite's bus servers write into their activation files, and where.
#pragma once

#include <string>

namespace wrapperservice {

// The activation file that has the bus start the program at exePath for busName, with argument
// after the path when one is given and the systemd unit named when one is given; empty when
// dbus-daemon could not read that path back (it reads only UTF-8 files). The registration
// switches and the installation write what this gives.
std::string ActivationFileText(const std::string& busName, const std::string& exePath,
                               const std::string& argument = {}, const std::string& systemdUnit = {});
// Writes that file at path, its folder created; false after a line on the error output, headed
// by program, that says why: a path the bus cannot read is refused before anything is written.
bool WriteActivationFile(const std::string& path, const char* program, const std::string& busName,
                         const std::string& exePath, const std::string& argument = {},
                         const std::string& systemdUnit = {});

// <prefix>/share/dbus-1/services/<busName>.service for the program at exePath: the prefix is two
// levels above an installation in "<prefix>/lib/lumadex", else the program's own folder (a
// build's stage).
std::string PrefixActivationFile(const std::string& exePath, const std::string& busName);
// $XDG_DATA_HOME/dbus-1/services/<busName>.service.
std::string PerUserActivationFile(const std::string& busName);

}  // namespace wrapperservice
