#include "platform/KnownFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/AtomicFile.h"

namespace platform {

namespace {

bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string PrivateFolderBelow(const std::string& parent, const std::string& name) {
  std::string path = parent + "/" + name;
  mkdir(path.c_str(), 0700);
  if (IsPrivateFolder(path)) return path;
  std::string tmpl = path + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

std::string HomeFolder() {
  if (const char* home = getenv("HOME"); home && *home) return home;
  static std::mutex lock;
  static std::string made;
  std::lock_guard<std::mutex> guard(lock);
  if (made.empty() || !IsPrivateFolder(made)) made = PrivateFolderBelow("/tmp", "lumadex-" + std::to_string(getuid()));
  return made;
}

std::string UserConfigFolder() {
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.config";
}

std::string LocalAppDataFolder() {
  std::string path;
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg) {
    path = xdg;
  } else {
    std::string home = HomeFolder();
    if (home.empty()) return {};
    path = home + "/.local/share";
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
