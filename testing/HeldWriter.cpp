/*
 * Writes into an existing file without changing its length, either through pwrite on the open
 * descriptor or through a shared mapping made and dirtied up front. OpeningWriter uses one
 * short-lived HeldWriter per opening, on its own thread when a lease makes the open wait.
 */
#include "testing/HeldWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumadex::testsupport {

HeldWriter::HeldWriter(const std::string& path, Through through)
    : HeldWriter(open(path.c_str(), O_RDWR | O_CLOEXEC), through) {
  // Only a failed open gets the path in front; an mmap failure keeps its own message.
  if (!error_.empty() && fd_ < 0) error_ = path + ": " + error_;
}

HeldWriter::HeldWriter(int fd, Through through) : fd_(fd) {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    error_ = strerror(errno);
    return;
  }
  size_ = st.st_size;
  if (through == Through::FILE) return;
  // A zero-length mapping cannot be made, so an empty file through MAPPING ends as "mmap: empty
  // file".
  void* mapped = size_ > 0 ? mmap(nullptr, static_cast<size_t>(size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0)
                           : MAP_FAILED;
  if (mapped == MAP_FAILED) {
    error_ = "mmap: " + std::string(size_ > 0 ? strerror(errno) : "empty file");
    return;
  }
  mapping_ = static_cast<char*>(mapped);
  // Every page written once, with its own bytes: dirty, and writable without a fault from now on.
  volatile char* bytes = mapping_;
  const int64_t page = sysconf(_SC_PAGESIZE);
  for (int64_t at = 0; at < size_; at += page) bytes[at] = bytes[at];
}

HeldWriter::~HeldWriter() {
  if (mapping_) munmap(mapping_, static_cast<size_t>(size_));
  if (fd_ >= 0) close(fd_);
}

bool HeldWriter::Write(int64_t offset, const std::string& bytes) {
  // Never grows the file: size 10, offset 8 and 3 bytes give 11 > 10, so false.
  if (!error_.empty() || offset < 0 || offset + static_cast<int64_t>(bytes.size()) > size_) return false;
  if (mapping_) {
    memcpy(mapping_ + offset, bytes.data(), bytes.size());
    return true;
  }
  return pwrite(fd_, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

bool HeldWriter::Rewrite(const std::string& bytes) {
  // Only through the open file, since a mapping keeps its old length; size_ is reset first so
  // Write's bound accepts the new bytes.
  if (!error_.empty() || mapping_ || ftruncate(fd_, 0) != 0) return false;
  size_ = static_cast<int64_t>(bytes.size());
  return Write(0, bytes);
}

OpeningWriter::OpeningWriter(const std::string& path, const std::string& bytes, HeldWriter::Through through) {
  const auto write = [this, bytes, through](int fd) {
    HeldWriter writer(fd, through);
    written_ = writer.Error().empty() && writer.Write(0, bytes);
  };
  // Refused at once while someone holds a lease on the file, who is asked to let go.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Any other failure goes to write with fd -1, where HeldWriter records the error and written_
  // stays false.
  if (fd >= 0 || errno != EWOULDBLOCK) {
    write(fd);
    return;
  }
  waited_ = true;
  waiting_ = std::thread([write, path] { write(open(path.c_str(), O_RDWR | O_CLOEXEC)); });
}

OpeningWriter::~OpeningWriter() { Finish(); }

bool OpeningWriter::Finish() {
  if (waiting_.joinable()) waiting_.join();
  return written_;
}

}  // namespace lumadex::testsupport
