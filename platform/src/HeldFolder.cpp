/*
 * Holds a directory descriptor in a shared pointer whose deleter closes it, so copies share the
 * descriptor and the last copy to go closes it.
 */
#include "platform/HeldFolder.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

HeldFolder::HeldFolder(int fd) {
  if (fd >= 0)
    fd_ = std::shared_ptr<const int>(new int(fd), [](const int* held) {
      close(*held);
      delete held;
    });
}

HeldFolder HeldFolder::Duplicate(int fd) { return HeldFolder(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1); }

HeldFolder HeldFolder::Open(const char* path) { return HeldFolder(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)); }

}  // namespace platform
