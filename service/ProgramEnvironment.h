// What the suite's bus servers write into their activation files, and where.
#pragma once

#include <string>

namespace wrapperservice {

// Whether dbus-daemon reads path back from an activation file: it reads only UTF-8 files.
bool BusReadsPath(const std::string& path);

// Writes at path, its folder created, the activation file that has the bus start the program at
// exePath for busName, with argument after the path and the systemd unit named when they are
// given; what the registration switches and the installation write: 0644, its folders made 0755,
// whatever the umask, since every user's bus reads them. False after a line on the
// error output, headed by program, that says why: a program whose path dbus-daemon could not read
// back (it reads only UTF-8 files) is refused before anything is written.
bool WriteActivationFile(const std::string& path, const char* program, const std::string& busName,
                         const std::string& exePath, const std::string& argument = {},
                         const std::string& systemdUnit = {});

// The activation file at path, when one is there, brought to start the program at exePath, as
// WriteActivationFile writes it: the installation's own file of a server whose switch registers
// it for the user alone, after the installation was moved. A file whose program leads to exePath
// is left as it is: another user's registration on an installation that is not moved writes
// nothing. True when the file names the program afterwards or there is none; false after a line on the error output, as WriteActivationFile.
bool BringActivationFile(const std::string& path, const char* program, const std::string& busName,
                         const std::string& exePath, const std::string& argument = {});

// Why a registration file could not be read, written or removed (an errno), as the messages of
// the switches say it.
std::string FailureReason(int error);

// Removes the entry at path, a link itself and never what it points to: what an unregistration
// takes away. True when nothing stands there afterwards (also when nothing stood there); false
// after a line on the error output, headed by program, that names the file and why it stays.
bool RemoveRegistrationFile(const std::string& path, const char* program);

// Whether path leads to what stands at place, by whatever name (links, another way to a folder).
bool LeadsToSameFile(const std::string& path, const std::string& place);

// The prefix of an installation, "<prefix>/lib/lumadex", that holds the program at exePath; empty
// for a program elsewhere (a build's stage).
std::string InstalledPrefix(const std::string& exePath);
// <prefix>/share/dbus-1/services/<busName>.service for the program at exePath: the prefix is the
// installation's, else the program's own folder (a build's stage).
std::string PrefixActivationFile(const std::string& exePath, const std::string& busName);
// $XDG_DATA_HOME/dbus-1/services/<busName>.service.
std::string PerUserActivationFile(const std::string& busName);

}  // namespace wrapperservice
