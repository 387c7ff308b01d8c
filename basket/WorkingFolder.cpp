#include "basket/WorkingFolder.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"

namespace batchor {

namespace {

constexpr char FOLDER_PREFIX[] = "batchor.";

// Removes what folder holds, then the folder itself.
void RemoveFolder(const QByteArray& folder) {
  clientkit::EmptyFolder(QFile::decodeName(folder));
  rmdir(folder.constData());
}

void RemoveAbandoned(const QByteArray& parent) {
  DIR* dir = opendir(parent.constData());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, FOLDER_PREFIX, sizeof FOLDER_PREFIX - 1) != 0) continue;
    // Only a folder of this user's own programs, never a link.
    const int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held: its Batchor runs. The lock goes with the process, however it ended.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) RemoveFolder(parent + '/' + entry->d_name);
    close(fd);
  }
  closedir(dir);
}

bool SameFile(int fd, const QByteArray& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

bool WorkingFolder::Begin() {
  End();
  const QByteArray parent = QFile::encodeName(clientkit::ClientTempFolder());
  RemoveAbandoned(parent);
  for (int attempt = 0; attempt < 10; ++attempt) {
    QByteArray path = parent + '/' + FOLDER_PREFIX + "XXXXXX";
    if (!mkdtemp(path.data())) return false;  // mode 0700
    const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Another start that looked at the folder before the lock was taken removed it as abandoned
    // (it was empty): a new one is made.
    if (flock(fd, LOCK_EX) == 0 && SameFile(fd, path)) {
      fd_ = fd;
      path_ = QFile::decodeName(path);
      clientkit::SetWorkingCopyFolder(path_);
      return true;
    }
    close(fd);
  }
  return false;
}

void WorkingFolder::End() {
  if (fd_ < 0) return;
  clientkit::SetWorkingCopyFolder(QString());
  RemoveFolder(QFile::encodeName(path_));
  close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace batchor
