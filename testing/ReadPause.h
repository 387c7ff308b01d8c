// A reader held at a point of its pass over a file while the test changes the file there: the
// library's own reads at an exact byte (in this process, through its test hook), or any
// process's reads at their count (through the kernel's file access permission events).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace lumadex::testsupport {

// The library's read hook (LumadexSetInputReadHook, reached through dlsym): action runs once,
// before the time-th read of input that takes in byte at (each pass over the file reads the byte
// once), and the read goes on after it.
class InputReadHook {
 public:
  using Setter = void (*)(void (*hook)(const char* path, int64_t offset, int64_t length));
  explicit InputReadHook(Setter set);
  ~InputReadHook();
  InputReadHook(const InputReadHook&) = delete;
  InputReadHook& operator=(const InputReadHook&) = delete;

  void At(const std::string& input, int64_t at, std::function<void()> action, int time = 1);
  // Whether the action has run since At.
  bool Ran() const;
  // How many reads of the input have taken in the byte since At.
  int TimesRead() const;
  void Cancel();

 private:
  Setter set_;
};

// Every read of the file at path, by any process, waits for this object's answer: the one that is
// the count-th (from 1) waits until action has run. Needs the right to watch the file system
// (root): Error() tells why not otherwise, and every read then goes on at once.
class ReadHold {
 public:
  ReadHold(const std::string& path, int count, std::function<void()> action);
  // Lets every read go on.
  ~ReadHold();
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  const std::string& Error() const { return error_; }
  // The reads seen so far.
  int Reads() const;

 private:
  void Answer();

  int fanotify_ = -1;
  int stop_[2] = {-1, -1};
  int count_;
  std::function<void()> action_;
  std::string error_;
  std::thread answering_;
  std::atomic<int> reads_{0};
};

}  // namespace lumadex::testsupport
