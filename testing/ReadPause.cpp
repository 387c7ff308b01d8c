/*
 * Holds a reader in two ways. InputReadHook installs RunPending through the library's setter, and
 * At arms one process-wide pending record that RunPending checks, under a mutex, against each
 * read's path and byte range; a second At replaces the first. ReadHold marks one file for fanotify
 * access-permission events and answers them on its own thread. It runs action before allowing the
 * count-th read.
 */
#include "testing/ReadPause.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace lumadex::testsupport {

namespace {

// Reached from the library's reading threads and from the hook's methods alike, so every access
// takes mutex. time counts from 1.
struct {
  std::mutex mutex;
  std::string input;
  int64_t at = -1;
  int time = 1;
  int timesRead = 0;
  std::function<void()> action;
  bool ran = false;
} pending;

void RunPending(const char* path, int64_t offset, int64_t length) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    // A read takes in byte at when offset <= at < offset + length. For example, offset 4096 and
    // length 4096 cover at 5000 but not 8192.
    if (pending.input != path || pending.at < offset || pending.at >= offset + length) return;
    if (++pending.timesRead != pending.time || !pending.action) return;
    // The action is taken out under the lock and run outside it, so it runs at most once and may
    // call Ran or TimesRead.
    action = std::move(pending.action);
    pending.action = nullptr;
  }
  action();
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.ran = true;
}

}  // namespace

InputReadHook::InputReadHook(Setter set) : set_(set) { set_(RunPending); }

InputReadHook::~InputReadHook() {
  // Unset first, so the library stops calling RunPending before pending is cleared.
  set_(nullptr);
  Cancel();
}

void InputReadHook::At(const std::string& input, int64_t at, std::function<void()> action, int time) {
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.input = input;
  pending.at = at;
  pending.time = time;
  pending.timesRead = 0;
  pending.action = std::move(action);
  pending.ran = false;
}

int InputReadHook::TimesRead() const {
  std::lock_guard<std::mutex> lock(pending.mutex);
  return pending.timesRead;
}

bool InputReadHook::Ran() const {
  std::lock_guard<std::mutex> lock(pending.mutex);
  return pending.ran;
}

void InputReadHook::Cancel() {
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.input.clear();
  pending.action = nullptr;
}

ReadHold::ReadHold(const std::string& path, int count, std::function<void()> action)
    : count_(count), action_(std::move(action)) {
  // FAN_CLASS_CONTENT is a class that may receive permission events. Each event carries a
  // read-only descriptor of the file.
  fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fanotify_ < 0) {
    error_ = std::string("fanotify_init: ") + strerror(errno);
    return;
  }
  if (fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    error_ = std::string("fanotify_mark: ") + strerror(errno);
    close(fanotify_);
    fanotify_ = -1;
    return;
  }
  answering_ = std::thread([this] { Answer(); });
}

ReadHold::~ReadHold() {
  if (answering_.joinable()) {
    // Any byte on the stop pipe ends Answer's poll, so the thread can be joined.
    const char stop = 1;
    [[maybe_unused]] const ssize_t written = write(stop_[1], &stop, 1);
    answering_.join();
  }
  // Closing the group lets any read still waiting go on.
  if (fanotify_ >= 0) close(fanotify_);
  for (int fd : stop_)
    if (fd >= 0) close(fd);
}

int ReadHold::Reads() const { return reads_.load(); }

void ReadHold::Answer() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd polled[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[1].revents) return;
    const ssize_t got = read(fanotify_, buffer, sizeof buffer);
    if (got <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // An event without a descriptor, as on queue overflow, has nothing to answer.
      if (event->fd < 0) continue;
      // action runs before the answer, so the count-th read stays blocked until it returns. Later
      // reads are counted but do not run it again.
      if (++reads_ == count_ && action_) action_();
      fanotify_response response{event->fd, FAN_ALLOW};
      [[maybe_unused]] const ssize_t answered = write(fanotify_, &response, sizeof response);
      // The event's descriptor is closed once answered, or each event would leave one open.
      close(event->fd);
    }
  }
}

}  // namespace lumadex::testsupport
