#include "basket/Registration.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "basket/BasketNames.h"
#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "service/ProgramEnvironment.h"

namespace batchor {

namespace {

namespace fs = std::filesystem;

struct Known {
  const char* word;
  StartMode mode;
};
const Known KNOWN[] = {
    {"Embedding", StartMode::Embedding},        {"Automation", StartMode::Embedding},
    {"RegServer", StartMode::RegServer},        {"Register", StartMode::RegServer},
    {"UnregServer", StartMode::UnregServer},    {"Unregister", StartMode::UnregServer},
    {"RegServerPerUser", StartMode::RegServerPerUser}, {"UnregServerPerUser", StartMode::UnregServerPerUser},
};

std::string ServiceFileName() { return std::string(BUS_NAME) + ".service"; }

}  // namespace

StartMode FindStartMode(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    for (const Known& k : KNOWN)
      if (strcasecmp(arg.c_str() + 1, k.word) == 0) return k.mode;
  }
  return StartMode::ByHand;
}

std::string PrefixActivationFile(const std::string& exePath) {
  const fs::path folder = fs::path(exePath).parent_path();
  fs::path prefix = folder;
  if (folder.filename() == "lumadex" && folder.parent_path().filename() == "lib")
    prefix = folder.parent_path().parent_path();
  return (prefix / "share/dbus-1/services" / ServiceFileName()).string();
}

std::string PerUserActivationFile() {
  return platform::LocalAppDataFolder() + "/dbus-1/services/" + ServiceFileName();
}

int RunRegistration(StartMode mode, const std::string& exePath) {
  const bool perUser = mode == StartMode::RegServerPerUser || mode == StartMode::UnregServerPerUser;
  const std::string file = perUser ? PerUserActivationFile() : PrefixActivationFile(exePath);
  if (mode == StartMode::UnregServer || mode == StartMode::UnregServerPerUser) {
    std::error_code ec;
    fs::remove(file, ec);
    return 0;
  }
  const std::string text =
      std::string("[D-BUS Service]\nName=") + BUS_NAME + "\nExec=" + wrapperservice::ShellQuoted(exePath) + " -Embedding\n";
  if (!platform::MakeDirectories(fs::path(file).parent_path().string()) || !platform::WriteFileAtomically(file, text)) {
    fprintf(stderr, "Batchor: impossibile scrivere %s\n", file.c_str());
    return 1;
  }
  return 0;
}

}  // namespace batchor
