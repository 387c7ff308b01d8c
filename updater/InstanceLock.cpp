#include "updater/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace updatra {

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Result InstanceLock::Take(const std::string& folder) {
  Release();
  int fd = open((folder + "/" + LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno == ELOOP ? LINKED : NO_LOCK_FILE;
  // flock belongs to the open file, so a second lock of the same process is refused as well.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return HELD_ELSEWHERE;
  }
  fd_ = fd;
  return TAKEN;
}

void InstanceLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace updatra
