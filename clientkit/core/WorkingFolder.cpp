#include "clientkit/core/WorkingFolder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "clientkit/core/ClientTempFiles.h"
#include "platform/FolderEntries.h"
#include "platform/MountBoundary.h"
#include "platform/TreeRemoval.h"

namespace clientkit {

namespace {

// The folder the process holds, and the lock under which it is made and removed.
std::mutex heldLock;
WorkingFolder* heldFolder = nullptr;

bool OwnedByCaller(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_uid == geteuid();
}

bool IsWorkingFolderName(const std::string& name) {
  for (const char* prefix : WORKING_FOLDER_PREFIXES)
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// Removes the working folders that no running program holds, each through the descriptor its
// lock was taken on, whatever bytes its name holds.
void RemoveAbandoned(int parentFd) {
  std::vector<std::string> names;
  platform::FolderEntryNames(parentFd, names);
  for (const std::string& name : names) {
    if (!IsWorkingFolderName(name)) continue;
    // Only a folder of this user's own, never a link, nor a mount made there.
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held: its program runs. The lock goes with the process, however it ended.
    if (!platform::CrossesMount(parentFd, fd) && OwnedByCaller(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0)
      platform::RemoveFolderAt(parentFd, name.c_str(), fd);
    close(fd);
  }
}

bool SameFolder(int fd, int parentFd, const char* name) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

bool WorkingFolder::Begin() {
  End();
  const std::lock_guard<std::mutex> lock(heldLock);
  const QByteArray parent = clientkit::ClientTempFolder().toUtf8();
  const int parentFd = open(parent.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parentFd < 0) return false;
  if (!OwnedByCaller(parentFd)) {
    close(parentFd);
    return false;
  }
  RemoveAbandoned(parentFd);
  for (int attempt = 0; attempt < 10; ++attempt) {
    QByteArray path = parent + '/' + prefix_ + "XXXXXX";
    if (!mkdtemp(path.data())) break;  // mode 0700
    const QByteArray name = path.mid(parent.size() + 1);
    const int fd = openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Another start that looked at the folder before the lock was taken removed it as abandoned
    // (it was empty): a new one is made.
    if (flock(fd, LOCK_EX) == 0 && SameFolder(fd, parentFd, name.constData())) {
      fd_ = fd;
      parentFd_ = parentFd;
      name_ = name;
      path_ = QString::fromUtf8(path);
      heldFolder = this;
      SetWorkingCopyFolder(path_);
      return true;
    }
    close(fd);
  }
  close(parentFd);
  return false;
}

void WorkingFolder::End() {
  const std::lock_guard<std::mutex> lock(heldLock);
  if (fd_ < 0) return;
  SetWorkingCopyFolder(QString());
  Remove();
}

void WorkingFolder::Remove() {
  if (fd_ < 0) return;
  platform::RemoveFolderAt(parentFd_, name_.constData(), fd_);
  close(fd_);
  close(parentFd_);
  fd_ = parentFd_ = -1;
  name_.clear();
  path_.clear();
  if (heldFolder == this) heldFolder = nullptr;
}

void RemoveHeldWorkingFolder() {
  const std::lock_guard<std::mutex> lock(heldLock);
  if (heldFolder) heldFolder->Remove();
}

}  // namespace clientkit
