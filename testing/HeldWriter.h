// A program that keeps a file open to write it in place while others read it: through its open
// file (each write moves the file's times), or through a shared, writable mapping whose pages it
// has written already, so that a later write through it moves neither the times nor the size
// until the pages go back to the disk.
#pragma once

#include <cstdint>
#include <string>

namespace lumadex::testsupport {

class HeldWriter {
 public:
  enum class Through { FILE, MAPPING };
  // Opens the file at path for writing; through a mapping, writes its bytes over themselves.
  HeldWriter(const std::string& path, Through through);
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

}  // namespace lumadex::testsupport
