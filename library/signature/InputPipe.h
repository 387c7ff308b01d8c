// A file of the current request handed to code that takes its data only by a path (a time-stamp
// engine): a path that reads the request's own opening of the file (RequestInputs.h), never what
// the file's name leads to by then, which may be a FIFO, a device or another file. Behind the
// path is a pipe that a thread of its own fills from that opening in large blocks, with exactly
// the bytes the file had when the request opened it.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

class InputPipe {
 public:
  // Sees every byte handed over, in order, on the pipe's own thread.
  using Watch = std::function<void(const unsigned char* bytes, size_t length)>;

  // Starts handing over the file at path.
  explicit InputPipe(const char* path, Watch watch = {});
  ~InputPipe();
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  // "/proc/self/fd/N", read once to its end; empty when the file cannot be opened.
  const std::string& Path() const { return path_; }

  // Once the reader is done with the path: true when it was handed the whole file. A file that
  // proved shorter or longer than its opening told the request so.
  bool Finish();

 private:
  void Feed(BIO* source, const Watch& watch);
  // false when the reader was done before it took them.
  bool Hand(const unsigned char* bytes, size_t length);

  std::string path_;
  int readEnd_ = -1, writeEnd_ = -1, stop_ = -1;
  std::thread feeder_;
  bool whole_ = false;
};
