#include "platform/TreeRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/FolderEntries.h"
#include "platform/MountBoundary.h"

#include "EntryMoves.h"

namespace platform {

bool EmptyFolderAt(int folderFd, const char* keep) {
  std::vector<std::string> names;
  if (!FolderEntryNames(folderFd, names)) return false;
  bool ok = true;
  for (const std::string& name : names)
    if ((!keep || name != keep) && !RemoveEntryAt(folderFd, name.c_str())) ok = false;
  return ok;
}

bool RemoveEntryAt(int parentFd, const char* name) {
  struct stat st;
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    // Only the entry looked at: one that took its name since stays.
    if (entries::RemoveChecked(parentFd, name, {st.st_dev, st.st_ino}, name)) return true;
    return fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  }
  // A link put in the folder's place since is not opened (ELOOP) and stays.
  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool removed = RemoveFolderAt(parentFd, name, fd);
  close(fd);
  return removed;
}

bool RemoveFolderAt(int parentFd, const char* name, int folderFd) {
  if (CrossesMount(parentFd, folderFd) || !EmptyFolderAt(folderFd)) return false;
  struct stat held;
  return fstat(folderFd, &held) == 0 && entries::RemoveChecked(parentFd, name, {held.st_dev, held.st_ino}, name);
}

bool RemovePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return false;
  const bool removed = RemoveEntryAt(folderFd, name.c_str());
  close(folderFd);
  return removed;
}

}  // namespace platform
