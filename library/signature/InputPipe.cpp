#include "library/signature/InputPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "library/signature/InputLoader.h"

namespace {

// What the file is read in, and what the pipe is asked to hold (the most a user may ask for).
constexpr int BLOCK = 1 << 20;

}  // namespace

InputPipe::InputPipe(const char* path, Watch watch) {
  BIO* source = OpenInputStream(path, -1, nullptr);
  int ends[2];
  if (!source || pipe2(ends, O_CLOEXEC) != 0) {
    BIO_free(source);
    return;
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  stop_ = eventfd(0, EFD_CLOEXEC);
  // Never blocked on a reader that went away: a full pipe is waited for beside the stop.
  const int flags = fcntl(writeEnd_, F_GETFL);
  if (stop_ < 0 || flags < 0 || fcntl(writeEnd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    BIO_free(source);
    close(writeEnd_);
    writeEnd_ = -1;
    return;
  }
  (void)fcntl(writeEnd_, F_SETPIPE_SZ, BLOCK);
  feeder_ = std::thread([this, source, watch = std::move(watch)] { Feed(source, watch); });
  path_ = "/proc/self/fd/" + std::to_string(readEnd_);
}

InputPipe::~InputPipe() {
  Finish();
  if (readEnd_ >= 0) close(readEnd_);
  if (stop_ >= 0) close(stop_);
}

bool InputPipe::Finish() {
  if (feeder_.joinable()) {
    const uint64_t stop = 1;
    (void)!write(stop_, &stop, sizeof stop);
    feeder_.join();
  }
  return whole_;
}

void InputPipe::Feed(BIO* source, const Watch& watch) {
  std::vector<unsigned char> block(BLOCK);
  bool whole = false;
  for (;;) {
    const int got = BIO_read(source, block.data(), BLOCK);
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    if (watch) watch(block.data(), static_cast<size_t>(got));
    if (!Hand(block.data(), static_cast<size_t>(got))) break;
  }
  BIO_free(source);
  whole_ = whole;
  // The reader's end of file.
  close(writeEnd_);
  writeEnd_ = -1;
}

bool InputPipe::Hand(const unsigned char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(writeEnd_, bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd waits[] = {{writeEnd_, POLLOUT, 0}, {stop_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) return false;
    if (waits[1].revents) return false;
  }
  return true;
}
