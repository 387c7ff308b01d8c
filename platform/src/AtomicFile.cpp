#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/OutsideFile.h"

namespace platform {

mode_t NewFileMode() {
  // Read rather than set and restore: umask(2) changes the whole process, other threads too.
  mode_t mask = 022;
  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[256];
    while (fgets(line, sizeof line, status)) {
      if (strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(strtoul(line + 6, nullptr, 8));
        break;
      }
    }
    fclose(status);
  }
  return 0666 & ~mask;
}

mode_t ModeForReplacing(const std::string& path, mode_t newMode) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : newMode;
}

bool MayReplace(const std::string& target, const std::string& source) {
  struct stat there {};
  if (lstat(target.c_str(), &there) != 0) return errno == ENOENT;
  if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) return false;
  if (source.empty()) return true;
  struct stat read {}, named {};
  return stat(source.c_str(), &read) != 0 || stat(target.c_str(), &named) != 0 || read.st_dev != named.st_dev ||
         read.st_ino != named.st_ino;
}

namespace {

constexpr std::string_view TEMPORARY_INFIX = ".tmp";
constexpr std::string_view TEMPORARY_UNIQUE = "XXXXXX";

bool WriteAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A temporary file beside path, filled by fill, given its mode, synced and renamed over path.
bool ReplaceThrough(const std::string& path, FileAccess access, const std::function<bool(int fd)>& fill) {
  std::string tmpl = path + std::string(TEMPORARY_INFIX) + std::string(TEMPORARY_UNIQUE);
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fill(fd);
  if (ok) ok = fchmod(fd, ModeForReplacing(path, access == FileAccess::PRIVATE ? 0600 : NewFileMode())) == 0;
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmpl.c_str());
  return ok;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
  return ReplaceThrough(path, access, [&](int fd) { return WriteAll(fd, content.data(), content.size()); });
}

bool CopyFileAtomically(const std::string& source, const std::string& target, FileAccess access) {
  const int from = OpenOutsideFile(source.c_str());
  if (from < 0) return false;
  const bool copied = ReplaceThrough(target, access, [from](int fd) {
    char block[65536];
    for (;;) {
      const ssize_t got = read(from, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got == 0;
      if (!WriteAll(fd, block, static_cast<size_t>(got))) return false;
    }
  });
  close(from);
  return copied;
}

bool IsAtomicWriteTemporary(std::string_view path, std::string_view candidate) {
  return candidate.size() == path.size() + TEMPORARY_INFIX.size() + TEMPORARY_UNIQUE.size() &&
         candidate.substr(0, path.size()) == path && candidate.substr(path.size(), TEMPORARY_INFIX.size()) == TEMPORARY_INFIX;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  content->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) content->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  size_t pos = 0;
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    std::string part = path.substr(0, pos);
    if (!IsDirectory(part)) mkdir(part.c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
  return IsDirectory(path);
}

}  // namespace platform
