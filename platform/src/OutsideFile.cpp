#include "platform/OutsideFile.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/bio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// The kernel's own file systems: their files say regular but stand for the kernel's state, not
// for content of a fixed size (a size of 0 over hundreds of bytes, a pipe that never ends).
constexpr unsigned long PSEUDO_FILE_SYSTEMS[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC, SECURITYFS_MAGIC, SELINUX_MAGIC, SMACK_MAGIC,
    AAFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, RDTGROUP_SUPER_MAGIC, PSTOREFS_MAGIC, EFIVARFS_MAGIC,
    BINFMTFS_MAGIC, BPF_FS_MAGIC, DEVPTS_SUPER_MAGIC, BINDERFS_SUPER_MAGIC, NSFS_MAGIC, PIPEFS_MAGIC, SOCKFS_MAGIC,
    ANON_INODE_FS_MAGIC, DMA_BUF_MAGIC, DEVMEM_MAGIC, SECRETMEM_MAGIC, BDEVFS_MAGIC, DAXFS_MAGIC, FUTEXFS_SUPER_MAGIC,
    USBDEVICE_SUPER_MAGIC, OPENPROM_SUPER_MAGIC, XENFS_SUPER_MAGIC, MTD_INODE_FS_MAGIC,
    // Not named by the kernel's public header: configfs, mqueue, fusectl, rpc_pipefs, nfsd.
    0x62656570, 0x19800202, 0x65735543, 0x67596969, 0x6e667364};

bool IsPseudoFileSystem(const struct statfs& volume) {
  const auto type = static_cast<unsigned long>(volume.f_type);
  return std::find(std::begin(PSEUDO_FILE_SYSTEMS), std::end(PSEUDO_FILE_SYSTEMS), type) != std::end(PSEUDO_FILE_SYSTEMS);
}

bool IsKernelFile(int fd) {
  struct statfs volume {};
  return fstatfs(fd, &volume) != 0 || IsPseudoFileSystem(volume);
}

// Reads fd to its end into content (a byte container with resize and data), at most maxBytes.
template <class Bytes>
ReadOutcome ReadToEnd(int fd, int64_t known, int64_t maxBytes, Bytes& content) {
  if (known > maxBytes) return ReadOutcome::TOO_LARGE;
  // One byte more than the bound tells a file that grew past it.
  int64_t room = std::min<int64_t>(known + 1, maxBytes + 1);
  content.resize(static_cast<decltype(content.size())>(std::max<int64_t>(room, 1)));
  int64_t got = 0;
  for (;;) {
    if (got == static_cast<int64_t>(content.size())) {
      if (got > maxBytes) return ReadOutcome::TOO_LARGE;
      const int64_t grown = std::min<int64_t>(maxBytes + 1, std::max<int64_t>(got * 2, 65536));
      content.resize(static_cast<decltype(content.size())>(grown));
    }
    const ssize_t n = read(fd, content.data() + got, static_cast<size_t>(static_cast<int64_t>(content.size()) - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::UNREADABLE;
    if (n == 0) break;
    got += n;
  }
  if (got > maxBytes) return ReadOutcome::TOO_LARGE;
  content.resize(static_cast<decltype(content.size())>(got));
  return ReadOutcome::DONE;
}

template <class Bytes>
ReadOutcome ReadFile(const char* path, int64_t maxBytes, Bytes& content, OutsideLinks links) {
  int64_t size = 0;
  const int fd = OpenOutsideFile(path, links, &size);
  ReadOutcome outcome = fd < 0 ? ReadOutcome::UNREADABLE : ReadToEnd(fd, size, maxBytes, content);
  if (fd >= 0) close(fd);
  if (outcome != ReadOutcome::DONE) content.clear();
  return outcome;
}

}  // namespace

int OpenOutsideFile(const char* path, OutsideLinks links, int64_t* size) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  // Non-blocking for the open alone: a FIFO without a writer would otherwise keep it waiting.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == OutsideLinks::REFUSE ? O_NOFOLLOW : 0);
  const int fd = open(path, flags);
  struct stat st {};
  if (fd < 0) {
    // A socket cannot be opened at all, a device may refuse: neither is a regular file. Nor is a
    // kernel file kept from this user (/proc/1/environ, trace_pipe): what it is does not depend
    // on who asks.
    const int error = errno;
    const int named = links == OutsideLinks::REFUSE ? lstat(path, &st) : stat(path, &st);
    errno = named == 0 && (!S_ISREG(st.st_mode) || OnKernelFileSystem(path)) ? EINVAL : error;
    return -1;
  }
  // The kernel's own files look regular but may block (/proc/kmsg, trace_pipe) or describe the
  // process itself.
  if (IsKernelFile(fd) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (size) *size = static_cast<int64_t>(st.st_size);
  return fd;
}

bool OnKernelFileSystem(const char* path) {
  struct statfs volume {};
  return path && *path && statfs(path, &volume) == 0 && IsPseudoFileSystem(volume);
}

bool CanOpenOutsideFile(const char* path, OutsideLinks links) {
  const int fd = OpenOutsideFile(path, links);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CanOpenOutsideFile(const QString& path, OutsideLinks links) {
  return CanOpenOutsideFile(QFile::encodeName(path).constData(), links);
}

BIO* OpenOutsideStream(const char* path, OutsideLinks links) {
  const int fd = OpenOutsideFile(path, links);
  if (fd < 0) return nullptr;
  BIO* stream = BIO_new_fd(fd, BIO_CLOSE);
  if (!stream) close(fd);
  return stream;
}

bool IsRegularFile(const char* path, OutsideLinks links) {
  struct stat st {};
  if (!path || !*path) return false;
  const int got = links == OutsideLinks::REFUSE ? lstat(path, &st) : stat(path, &st);
  return got == 0 && S_ISREG(st.st_mode);
}

ReadOutcome ReadOutsideFile(const char* path, int64_t maxBytes, std::string& content, OutsideLinks links) {
  return ReadFile(path, maxBytes, content, links);
}

ReadOutcome ReadOutsideFile(const char* path, int64_t maxBytes, QByteArray& content, OutsideLinks links) {
  // A QByteArray holds at most what its size type counts.
  return ReadFile(path, std::min<int64_t>(maxBytes, int64_t(1) << 40), content, links);
}

}  // namespace platform
