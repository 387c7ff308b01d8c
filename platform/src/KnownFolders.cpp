/*
 * Finds per-user and system folders from the XDG base-directory variables, falling back to folders
 * below the home folder. When HOME is unset or empty, a private folder under /tmp named for the
 * user id stands in for home. That folder is made once and remade whenever it stops passing the
 * ownership and permission check. The data folders are created on request.
 */
#include "platform/KnownFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/AtomicFile.h"

namespace platform {

namespace {

// An XDG base-directory variable's folder: the base-directory rules take only an absolute path,
// and a relative one is ignored as if unset (taken from the current folder, each start from
// another folder would make another tree).
std::string XdgFolder(const char* variable) {
  const char* value = getenv(variable);
  return value && value[0] == '/' ? value : std::string();
}

// lstat does not follow a final symlink, so a link never passes. The folder must belong to this
// user with no group or other permission bits.
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string PrivateFolderBelow(const std::string& parent, const std::string& name) {
  std::string path = parent + "/" + name;
  // The result is ignored because an existing folder is judged by the check below instead. If that
  // check fails, mkdtemp makes a fresh folder with a random suffix, and empty is returned when
  // that fails too.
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
  if (std::string xdg = XdgFolder("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.config";
}

std::string UserStateFolder() {
  if (std::string xdg = XdgFolder("XDG_STATE_HOME"); !xdg.empty()) return xdg;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.local/state";
}

std::vector<std::string> SystemConfigFolders() {
  std::vector<std::string> folders;
  const char* list = getenv("XDG_CONFIG_DIRS");
  // Empty and relative entries are skipped; e.g. "/a::rel:/b" gives /a and /b, and an empty result
  // falls back to /etc/xdg.
  for (std::string_view rest = list ? list : ""; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  if (folders.empty()) folders.emplace_back("/etc/xdg");
  return folders;
}

std::string LocalAppDataFolder() {
  std::string path = XdgFolder("XDG_DATA_HOME");
  if (path.empty()) {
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
  // The password database comes first, and USER is read only when that lookup fails or finds no
  // entry.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return res->pw_name;
  if (const char* u = getenv("USER"); u && *u) return u;
  return {};
}

}  // namespace platform
