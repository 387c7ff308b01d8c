// A program that keeps a file open to write it in place while others read it: through its open
// file (each write moves the file's times), or through a shared, writable mapping whose pages it
// has written already, so that a later write through it moves neither the times nor the size
// until the pages go back to the disk. And one that opens a file for writing only while others
// read it, as an editor that saves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace lumadex::testsupport {

class HeldWriter {
 public:
  enum class Through { FILE, MAPPING };
  // Opens the file at path for writing; through a mapping, writes its bytes over themselves.
  HeldWriter(const std::string& path, Through through);
  // The same with the file's opening for reading and writing, fd, which it takes over (a
  // negative fd is an opening that failed with errno).
  HeldWriter(int fd, Through through);
  ~HeldWriter();
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;

  // Why the writer could not be set up, or empty.
  const std::string& Error() const { return error_; }
  // bytes over the file's own from offset on, the writer's way; false when they do not fit or
  // cannot be written.
  bool Write(int64_t offset, const std::string& bytes);
  // The file cut to nothing through the open file, then bytes written from its start.
  bool Rewrite(const std::string& bytes);

 private:
  int fd_ = -1;
  char* mapping_ = nullptr;
  int64_t size_ = 0;
  std::string error_;
};

// Opens the file at path for reading and writing now and writes bytes over it from its start, the
// held writer's way, then closes it. While someone holds a lease on the file the opening waits, on
// a thread of its own, and the holder is asked to let go of it.
class OpeningWriter {
 public:
  OpeningWriter(const std::string& path, const std::string& bytes, HeldWriter::Through through);
  ~OpeningWriter();
  OpeningWriter(const OpeningWriter&) = delete;
  OpeningWriter& operator=(const OpeningWriter&) = delete;

  // Whether the opening had to wait for a lease.
  bool Waited() const { return waited_; }
  // Waits for the writer: whether it wrote its bytes.
  bool Finish();

 private:
  bool waited_ = false;
  std::atomic<bool> written_{false};
  std::thread waiting_;
};

}  // namespace lumadex::testsupport
