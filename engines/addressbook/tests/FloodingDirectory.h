// A directory that does not keep to the limits it is asked for: it answers each search with
// entries of its own making, each of about the given size, as many as it is told or without end,
// and never says that the search is done; or with one answer that declares a length of its
// choosing and brings only its first bytes. It listens on a loopback port and serves on a thread
// of its own until it goes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace pabtest {

class FloodingDirectory {
 public:
  // entries 0: without end, until the client goes away. declaredBytes not 0: the one answer
  // declares that length instead, and the entries are not sent.
  FloodingDirectory(size_t entryBytes, size_t entries, size_t declaredBytes = 0);
  ~FloodingDirectory();
  FloodingDirectory(const FloodingDirectory&) = delete;
  FloodingDirectory& operator=(const FloodingDirectory&) = delete;

  // "127.0.0.1:PORT", as a server setting names it.
  const std::string& Server() const { return server_; }

 private:
  void Serve();
  void Answer(int connection);

  size_t entryBytes_;
  size_t entries_;
  size_t declaredBytes_;
  int listener_ = -1;
  std::mutex mutex_;
  int connection_ = -1;  // under mutex_
  bool stopping_ = false;  // under mutex_
  std::string server_;
  std::thread thread_;
};

}  // namespace pabtest
