#include "service/Registration.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "service/ConfigurationFiles.h"
#include "service/ProgramEnvironment.h"
#include "service/ServiceNames.h"

namespace wrapperservice {

namespace {

namespace fs = std::filesystem;

// systemd's ExecStart= takes C-style quoting.
std::string UnitQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return out + "\"";
}

bool WriteFile(const std::string& path, const std::string& content) {
  if (path.empty() || !platform::MakeDirectories(fs::path(path).parent_path().string()) ||
      !platform::WriteFileAtomically(path, content)) {
    fprintf(stderr, "KDLWrapperService: impossibile scrivere %s\n", path.c_str());
    return false;
  }
  return true;
}

void Remove(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove(path, ec);
}

std::string ActivationFile(const std::string& exePath, bool systemd) {
  std::string text = std::string("[D-BUS Service]\nName=") + BUS_NAME + "\nExec=" + ShellQuoted(exePath) + "\n";
  if (systemd) text += std::string("SystemdService=") + SYSTEMD_UNIT + "\n";
  return text;
}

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
  if (!config.empty()) paths.userUnit = config + "/systemd/user/" + SYSTEMD_UNIT;
  return paths;
}

int RunRegistration(Switch which, const std::string& exePath) {
  const RegistrationPaths paths = PathsFor(exePath);
  DeleteConfigurationFiles();
  bool ok = true;
  switch (which) {
    case Switch::RegServer:
      Remove(paths.userUnit);
      ok = WriteFile(paths.prefixActivation, ActivationFile(exePath, false));
      break;
    case Switch::RegServerPerUser:
      Remove(paths.userUnit);
      ok = WriteFile(paths.perUserActivation, ActivationFile(exePath, false));
      break;
    case Switch::UnregServer:
      Remove(paths.prefixActivation);
      Remove(paths.userUnit);
      break;
    case Switch::UnregServerPerUser:
      Remove(paths.perUserActivation);
      Remove(paths.userUnit);
      break;
    case Switch::Service:
      ok = WriteFile(paths.userUnit, UnitFile(exePath)) &&
           WriteFile(paths.perUserActivation, ActivationFile(exePath, true));
      break;
    default:
      break;
  }
  return ok ? 0 : 1;
}

}  // namespace wrapperservice
