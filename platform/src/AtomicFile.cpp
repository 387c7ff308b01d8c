/*
 * Whole-file writes and copies built on AtomicOutput: the bytes go into a temporary file beside
 * the target, which takes the target's name only when filling succeeded and Commit reports
 * REPLACED. A copy passes the source's identity as an input, so the replace rule can judge the
 * target against what is being read. The placement variants restrict replacement to the one file
 * agreed to. Small stat-based helpers read files, test paths and make folders.
 */
#include "platform/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/OutsideFile.h"

namespace platform {

namespace {

// Loops because write may take fewer bytes than asked. EINTR is retried; any other error fails,
// leaving part of the data written.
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

// A temporary file beside path, filled by fill and renamed over path; placed as PlaceFile places
// when place is given.
bool ReplaceThrough(const std::string& path, FileAccess access, std::vector<FileIdentity> inputs,
                    const std::function<bool(int fd)>& fill,
                    const std::optional<std::optional<FileIdentity>>& place = std::nullopt) {
  AtomicOutput output(path, std::move(inputs), access);
  // An empty outer optional keeps the ordinary replace rule. An engaged outer optional whose inner
  // one is empty still reaches PlaceOnly, with nothing agreed to.
  if (place) output.PlaceOnly(*place);
  // A negative descriptor means no temporary file was made, so fill never runs. A failed fill
  // skips Commit, and the output is discarded when it goes.
  return output.Descriptor() >= 0 && fill(output.Descriptor()) &&
         output.Commit() == AtomicOutput::Outcome::REPLACED;
}

bool CopyThrough(const std::string& source, const std::string& target, FileAccess access,
                 const std::optional<std::optional<FileIdentity>>& place) {
  const int from = OpenOutsideFile(source.c_str());
  if (from < 0) return false;
  std::vector<FileIdentity> read;
  // When fstat fails the list stays empty, and the target is judged without the source's identity.
  if (const std::optional<FileIdentity> identity = IdentityOf(from)) read.push_back(*identity);
  const bool copied = ReplaceThrough(
      target, access, std::move(read),
      [from](int fd) {
        char block[65536];
        for (;;) {
          const ssize_t got = ::read(from, block, sizeof block);
          if (got < 0 && errno == EINTR) continue;
          // A read of 0 is end of file and success; a negative result other than EINTR fails the
          // copy.
          if (got <= 0) return got == 0;
          if (!WriteAll(fd, block, static_cast<size_t>(got))) return false;
        }
      },
      place);
  close(from);
  return copied;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
  return ReplaceThrough(path, access, {}, [&](int fd) { return WriteAll(fd, content.data(), content.size()); });
}

bool WriteFileInPlaceOf(const std::string& path, std::string_view content, const FileIdentity& replaces,
                        FileAccess access) {
  return ReplaceThrough(
      path, access, {}, [&](int fd) { return WriteAll(fd, content.data(), content.size()); },
      std::optional<FileIdentity>(replaces));
}

bool CopyFileAtomically(const std::string& source, const std::string& target, FileAccess access) {
  return CopyThrough(source, target, access, std::nullopt);
}

bool CopyFileToPlace(const std::string& source, const std::string& target,
                     const std::optional<FileIdentity>& replaces) {
  return CopyThrough(source, target, FileAccess::SHARED, replaces);
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  // No bound of its own: every caller reads files of its own kind, whatever their size.
  return ReadOutsideFile(path.c_str(), std::numeric_limits<int64_t>::max() - 1, *content) == ReadOutcome::DONE;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  size_t pos = 0;
  // The search starts at pos+1, so a leading "/" is never an empty prefix: "a/b/c" makes "a", then
  // "a/b", then "a/b/c". mkdir errors are ignored; only the final IsDirectory decides the result.
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    std::string part = path.substr(0, pos);
    if (!IsDirectory(part)) mkdir(part.c_str(), mode);
  }
  mkdir(path.c_str(), mode);
  return IsDirectory(path);
}

}  // namespace platform
