// The registration switches: the bus activation file of the service (per user, or under the
// installation prefix) and, for "Service", a systemd user unit that the activation file names.
// The registration for the prefix brings the installation's other entries that name its programs
// to the programs' place as well (InstalledEntries).
#pragma once
#include <string>

#include "service/CommandLine.h"

namespace wrapperservice {

struct RegistrationPaths {
  std::string perUserActivation;  // $XDG_DATA_HOME/dbus-1/services/<bus name>.service
  std::string prefixActivation;   // <prefix>/share/dbus-1/services/<bus name>.service
  std::string userUnit;           // $XDG_CONFIG_HOME/systemd/user/<unit>
};

// For the program at exePath: the prefix is two levels above an installation in
// "<prefix>/lib/lumadex", else the program's own folder (a build's stage).
RegistrationPaths PathsFor(const std::string& exePath);

// Runs a registration switch; the process's exit code (0 done, 1 a file could not be written or
// removed).
int RunRegistration(Switch which, const std::string& exePath);

}  // namespace wrapperservice
