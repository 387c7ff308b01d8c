#include "updater/FolderBelow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace updatra {
namespace {

// The paths from the first level below root down to folder; empty when folder is not below root.
bool StepsBelow(const std::string& root, const std::string& folder, std::vector<std::string>* steps) {
  steps->clear();
  if (folder == root) return true;
  std::string base = root == "/" ? "" : root;
  if (folder.compare(0, base.size() + 1, base + "/") != 0) return false;
  for (size_t at = base.size() + 1; at <= folder.size(); ++at)
    if (at == folder.size() || folder[at] == '/') steps->push_back(folder.substr(0, at));
  return true;
}

}  // namespace

bool FolderPathSafe(const std::string& root, const std::string& folder, std::string* why) {
  std::vector<std::string> steps;
  if (!StepsBelow(root, folder, &steps)) return *why = folder + " is not below " + root, false;
  for (const std::string& step : steps) {
    struct stat info {};
    if (lstat(step.c_str(), &info) != 0) {
      if (errno == ENOENT) return true;  // nothing below a missing folder exists either
      return *why = step + ": " + std::strerror(errno), false;
    }
    if (S_ISLNK(info.st_mode)) return *why = step + " is a link", false;
    if (!S_ISDIR(info.st_mode)) return *why = step + " is not a folder", false;
  }
  return true;
}

namespace {

// A folder made at name in the folder opened as at, mode 0755 whatever the umask, opened; -1
// with errno otherwise.
int MakeFolderAt(int at, const char* name) {
  if (mkdirat(at, name, 0755) != 0) return -1;
  // The umask takes bits from the mode asked for: a folder made here is everyone's to read, as
  // the installation's own folders are, whoever runs the update.
  const int made = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made >= 0 && fchmod(made, 0755) != 0) {
    const int saved = errno;
    close(made);
    errno = saved;
    return -1;
  }
  return made;
}

// folder opened from root one level after the other, each in the one opened before it, never
// through a link; with create, a level that is missing is made. -1, with why, otherwise.
int WalkBelow(const std::string& root, const std::string& folder, bool create, std::string* why) {
  std::vector<std::string> steps;
  if (!StepsBelow(root, folder, &steps)) return *why = folder + " is not below " + root, -1;
  int opened = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return *why = root + ": " + std::strerror(errno), -1;
  size_t from = root == "/" ? 1 : root.size() + 1;
  for (const std::string& step : steps) {
    const std::string name = step.substr(from);
    from = step.size() + 1;
    if (name == "." || name == "..") {
      close(opened);
      return *why = folder + " is not below " + root, -1;
    }
    int next = openat(opened, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (next < 0 && create && errno == ENOENT) {
      next = MakeFolderAt(opened, name.c_str());
      if (next < 0) *why = "cannot create " + step + ": " + std::strerror(errno);
    } else if (next < 0 && fstatat(opened, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      *why = step + (S_ISLNK(info.st_mode) ? " is a link" : " is not a folder");
    } else if (next < 0) {
      *why = step + ": " + std::strerror(errno);
    }
    close(opened);
    if (next < 0) return -1;
    opened = next;
  }
  return opened;
}

}  // namespace

bool MakeFolderBelow(const std::string& root, const std::string& folder, std::string* why) {
  const int made = WalkBelow(root, folder, true, why);
  if (made < 0) return false;
  close(made);
  return true;
}

int OpenFolderBelow(const std::string& root, const std::string& folder, std::string* why) {
  return WalkBelow(root, folder, false, why);
}

}  // namespace updatra
