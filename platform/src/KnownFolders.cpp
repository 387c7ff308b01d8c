#include "platform/KnownFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/AtomicFile.h"

namespace platform {

std::string LocalAppDataFolder() {
  std::string path;
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg) {
    path = xdg;
  } else if (const char* home = getenv("HOME"); home && *home) {
    path = std::string(home) + "/.local/share";
  } else {
    path = "/tmp/lumadex-" + std::to_string(getuid());
  }
  MakeDirectories(path);
  return path;
}

// Never a shared, world-writable folder: other users could plant a configuration there.
std::string CommonAppDataFolder() {
  std::string path = LocalAppDataFolder() + "/AllUsers";
  MakeDirectories(path);
  return path;
}

std::string UserName() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return res->pw_name;
  if (const char* u = getenv("USER"); u && *u) return u;
  return {};
}

}  // namespace platform
