/*
 * Writes or removes the files that let the session bus start this program, chosen by one
 * registration switch. PathsFor works out the three paths, RunRegistration decides per switch
 * which of them to write or delete, and the systemd unit's text is built here with its ExecStart
 * path quoted. The register and unregister switches run every step even when an earlier one
 * failed. Service writes the unit only after its activation file was written. The exit code is 1
 * when any step failed.
 */
#include "service/Registration.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "service/InstalledEntries.h"
#include "service/ProgramEnvironment.h"
#include "service/ServiceNames.h"

namespace wrapperservice {

namespace {

namespace fs = std::filesystem;

const char* const PROGRAM = "KDLWrapperService";

// systemd's ExecStart= takes C-style quoting.
std::string UnitQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return out + "\"";
}

// Fails, and names the path on stderr, for an empty path, for a parent folder that cannot be made,
// or for a failed atomic write. An empty path comes from a userUnit with no known user config
// folder.
bool WriteFile(const std::string& path, const std::string& content) {
  if (path.empty() || !platform::MakeDirectories(fs::path(path).parent_path().string()) ||
      !platform::WriteFileAtomically(path, content)) {
    fprintf(stderr, "%s: impossibile scrivere %s\n", PROGRAM, path.c_str());
    return false;
  }
  return true;
}

void Remove(const std::string& path) {
  std::error_code ec;
  // An empty path is skipped; a missing file or a failed removal only sets ec and is ignored.
  if (!path.empty()) fs::remove(path, ec);
}

// With Type=dbus and BusName=, systemd counts the service as started once the process owns that
// bus name.
std::string UnitFile(const std::string& exePath) {
  return std::string("[Unit]\nDescription=Lumadex signing service\n\n[Service]\nType=dbus\nBusName=") + BUS_NAME +
         "\nExecStart=" + UnitQuoted(exePath) + "\n";
}

}  // namespace

RegistrationPaths PathsFor(const std::string& exePath) {
  RegistrationPaths paths;
  paths.perUserActivation = PerUserActivationFile(BUS_NAME);
  paths.prefixActivation = PrefixActivationFile(exePath, BUS_NAME);
  const std::string config = platform::UserConfigFolder();
  // With no user config folder, userUnit stays empty: WriteFile then fails and Remove skips it.
  if (!config.empty()) paths.userUnit = config + "/systemd/user/" + SYSTEMD_UNIT;
  return paths;
}

int RunRegistration(Switch which, const std::string& exePath) {
  // Only activation files and the unit: the user's settings in the all-users folder stay (-Reconfig
  // is the switch that deletes them).
  const RegistrationPaths paths = PathsFor(exePath);
  bool ok = true;
  switch (which) {
    case Switch::RegServer:
      // Drops a user unit left by an earlier Service registration; only that switch writes one.
      Remove(paths.userUnit);
      ok = WriteActivationFile(paths.prefixActivation, PROGRAM, BUS_NAME, exePath);
      // The registration for the prefix also brings a moved installation's other entries along.
      ok = BringInstalledEntries(exePath) && ok;
      break;
    case Switch::RegServerPerUser:
      Remove(paths.userUnit);
      ok = WriteActivationFile(paths.perUserActivation, PROGRAM, BUS_NAME, exePath);
      break;
    case Switch::UnregServer:
      ok = RemoveRegistrationFile(paths.prefixActivation, PROGRAM);
      // The call comes first so the unit is removed even when the first removal failed.
      ok = RemoveRegistrationFile(paths.userUnit, PROGRAM) && ok;
      break;
    case Switch::UnregServerPerUser:
      ok = RemoveRegistrationFile(paths.perUserActivation, PROGRAM);
      ok = RemoveRegistrationFile(paths.userUnit, PROGRAM) && ok;
      break;
    case Switch::Service:
      // The activation file names SYSTEMD_UNIT. The && means the unit is written only after that
      // file succeeded.
      ok = WriteActivationFile(paths.perUserActivation, PROGRAM, BUS_NAME, exePath, {}, SYSTEMD_UNIT) &&
           WriteFile(paths.userUnit, UnitFile(exePath));
      break;
    // Any other switch changes nothing and returns 0.
    default:
      break;
  }
  return ok ? 0 : 1;
}

}  // namespace wrapperservice
