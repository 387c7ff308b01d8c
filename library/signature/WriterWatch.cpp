#include "library/signature/WriterWatch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using Digest = std::vector<unsigned char>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// What a pass without a lease read, from start to end: its digest.
struct WriterWatch::Reading {
  int64_t start = 0, end = 0;
  DigestContext digest{nullptr, EVP_MD_CTX_free};
  bool failed = false;  // the digest could not be made: nothing can confirm it
};

namespace {

constexpr size_t SECOND_READ_BLOCK = 1 << 20;

// Below this size a second reading costs less than a lease, whose owner is a thread of its own
// (below): a smaller file is always read again.
constexpr int64_t LEASED_FROM = 1 << 20;

// A broken lease signals the owner of the opening: SIGIO, unless told otherwise, which ends a
// process that never asked for it. The kernel makes the lease's taker (the whole process) the
// owner when the opening has none, and takes the owner away whenever a lease on the opening goes:
// before every lease, its owner is made a thread that blocks every signal and ends at once, so
// that the signal reaches no one. false when that cannot be done: no lease is taken then.
bool MakeOwnerUnreachable(int fd) {
  struct Owner {
    int fd;
    bool made;
  } owner{fd, false};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  sigset_t all;
  sigfillset(&all);
  pthread_t thread;
  const bool started = pthread_attr_setsigmask_np(&attributes, &all) == 0 &&
                       pthread_create(
                           &thread, &attributes,
                           [](void* argument) -> void* {
                             auto* owner = static_cast<Owner*>(argument);
                             const f_owner_ex self{F_OWNER_TID, gettid()};
                             owner->made = fcntl(owner->fd, F_SETOWN_EX, &self) == 0;
                             return nullptr;
                           },
                           &owner) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started && owner.made;
}

std::optional<Digest> Finish(EVP_MD_CTX* context) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, value, &length) != 1) return std::nullopt;
  return Digest(value, value + length);
}

// The digest of what the opening holds from start to end now.
std::optional<Digest> DigestNow(int fd, int64_t start, int64_t end) {
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> block(SECOND_READ_BLOCK);
  for (int64_t at = start; at < end;) {
    const ssize_t n = ReadAt(fd, block.data(), static_cast<size_t>(std::min<int64_t>(end - at, SECOND_READ_BLOCK)), at);
    if (n <= 0 || EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
    at += n;
  }
  return Finish(context.get());
}

// The digest of what a reading read so far; the reading goes on.
std::optional<Digest> DigestRead(const WriterWatch::Reading& reading) {
  DigestContext copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (reading.failed || !copy || EVP_MD_CTX_copy_ex(copy.get(), reading.digest.get()) != 1) return std::nullopt;
  return Finish(copy.get());
}

}  // namespace

ssize_t ReadAt(int fd, void* into, size_t length, int64_t offset) {
  ssize_t n = 0;
  do n = pread(fd, into, length, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

WriterWatch::WriterWatch(int fd, int64_t size) : fd_(fd), size_(size) {}

WriterWatch::~WriterWatch() { LetGo(); }

bool WriterWatch::TakeLease() {
  if (size_ < LEASED_FROM) return false;
  // EAGAIN: someone has the file open for writing or mapped writable; EACCES: another user's
  // file, without the right to leases; EINVAL and others: a file system without them.
  held_ = MakeOwnerUnreachable(fd_) && fcntl(fd_, F_SETLEASE, F_RDLCK) == 0;
  return held_;
}

void WriterWatch::LetGo() {
  if (held_) (void)fcntl(fd_, F_SETLEASE, F_UNLCK);
  held_ = false;
}

bool WriterWatch::BeforeRead(Pass& pass) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!pass.begun) {
    pass.begun = true;
    pass.leased = held_ || TakeLease();
    if (pass.leased) ++leasedPasses_;
    return true;
  }
  if (!pass.leased || (held_ && fcntl(fd_, F_GETLEASE) == F_RDLCK)) return true;
  // A writer waits for the lease: it goes at once, and with it what this pass could vouch for.
  LetGo();
  pass.leased = false;
  --leasedPasses_;
  return false;
}

void WriterWatch::Read(Pass& pass, int64_t offset, const void* bytes, size_t length) {
  if (pass.leased || length == 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!pass.reading || pass.reading->end != offset) {
    Reading& reading = readings_.emplace_back();
    reading.start = reading.end = offset;
    reading.digest.reset(EVP_MD_CTX_new());
    reading.failed = !reading.digest || EVP_DigestInit_ex(reading.digest.get(), EVP_sha256(), nullptr) != 1;
    pass.reading = &reading;
  }
  Reading& reading = *pass.reading;
  reading.failed = reading.failed || EVP_DigestUpdate(reading.digest.get(), bytes, length) != 1;
  reading.end += static_cast<int64_t>(length);
}

bool WriterWatch::End(Pass& pass) {
  const std::lock_guard<std::mutex> lock(mutex_);
  bool calm = true;
  if (pass.leased) {
    calm = held_ && fcntl(fd_, F_GETLEASE) == F_RDLCK;
    if (--leasedPasses_ == 0 || !calm) LetGo();
  }
  pass = Pass{};
  return calm;
}

bool WriterWatch::ReadAsNow() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Every pass is held to the file as it is now, also one that an earlier look found as the file
  // was then: a pass read since may have read another version. Passes over the same bytes (a file
  // digested, then copied) are held to one second reading.
  std::map<std::pair<int64_t, int64_t>, std::optional<Digest>> now;
  for (const Reading& reading : readings_) {
    const std::pair<int64_t, int64_t> range{reading.start, reading.end};
    auto found = now.find(range);
    if (found == now.end()) found = now.emplace(range, DigestNow(fd_, reading.start, reading.end)).first;
    const std::optional<Digest> read = DigestRead(reading);
    if (!read || !found->second || *read != *found->second) return false;
  }
  return true;
}
