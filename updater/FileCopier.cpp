/*
 * Runs each copy as a Job on its own detached thread, which sends its events back through a shared
 * Link: a mutex-guarded pointer to the control that the control clears when it goes. Every job
 * carries the generation current when it started. CopyFile and CancelCopy raise the control's
 * generation, so DeliverProgress and DeliverEnd drop any event whose number differs. A cancelled
 * job moves to abandoned_, where only the destructor's short wait on its done flag still looks at
 * it. The worker writes into a temporary file beside the destination and renames it over the
 * destination only after the whole body arrived within the limits.
 */
#include "updater/FileCopier.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/OutsideFile.h"
#include "updater/ShownAddress.h"
#include "updater/TextFile.h"

namespace updatra {

// The worker's way back to the control: cleared when the control goes, so that a transfer that
// outlives it posts to nobody.
struct FileCopier::Link {
  std::mutex mutex;
  FileCopier* owner = nullptr;

  template <typename Event>
  void Post(Event event) {
    std::lock_guard<std::mutex> lock(mutex);
    // The lock spans the post, so once the destructor clears owner under it, no call can be queued
    // for that object.
    if (owner) QMetaObject::invokeMethod(owner, [owner = owner, event = std::move(event)] { event(*owner); }, Qt::QueuedConnection);
  }
};

struct FileCopier::Job {
  std::string from, to;
  uint64_t generation = 0;
  // Polled by the worker: between reads for a local file, and in curl's progress callback for a
  // web one.
  std::atomic<bool> cancel{false};
  std::shared_ptr<Link> link;
  CopierLimits limits;
  bool emptyExpected = false;
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  // Guarded by doneMutex; set by Run once the transfer and its cleanup have finished.
  bool done = false;
  // The worker's own state.
  int fd = -1;
  uint64_t written = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  std::chrono::steady_clock::time_point lastReport{};
  uint64_t reportedBytes = 0;
};

namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

constexpr auto REPORT_EVERY = std::chrono::milliseconds(100);

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool HasScheme(const std::string& source) { return source.find("://") != std::string::npos; }

bool IsWebAddress(const std::string& source) {
  std::string lower = Lower(source.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

FileCopier::FileCopier(CopierLimits limits, QObject* parent)
    : QObject(parent), limits_(std::move(limits)), link_(std::make_shared<Link>()) {
  link_->owner = this;
}

FileCopier::~FileCopier() {
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->owner = nullptr;
  }
  CancelCopy();
  // A cancelled transfer sees its flag within a second; one blocked longer is left to the end of
  // the process.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // One deadline serves all jobs: three abandoned transfers cost at most two seconds together.
  for (auto& job : abandoned_) {
    std::unique_lock<std::mutex> lock(job->doneMutex);
    job->doneChanged.wait_until(lock, deadline, [&] { return job->done; });
  }
}

// Events of a cancelled or replaced transfer are dropped here, so a transfer given up by the
// window can never complete into a later state of the run.
void FileCopier::DeliverProgress(uint64_t generation, uint64_t totalBytes, uint64_t bytesCopied) {
  if (generation == generation_ && onProgress) onProgress(totalBytes, bytesCopied);
}

void FileCopier::DeliverEnd(uint64_t generation, bool ok, CopyFailure kind, const std::string& reason, uint64_t bytes) {
  if (generation != generation_) return;
  // Cleared before the callbacks, so a callback may start the next copy without cancelling itself.
  running_ = false;
  job_.reset();
  if (ok && onComplete) onComplete(bytes);
  if (!ok && onFailure) onFailure(kind, reason);
}

namespace {
void Run(std::shared_ptr<FileCopier::Job> job);
}

void FileCopier::CopyFile(const std::string& from, const std::string& to, std::optional<uint64_t> maxBytes) {
  CancelCopy();
  auto job = std::make_shared<Job>();
  job->from = from;
  job->to = to;
  job->generation = ++generation_;
  job->link = link_;
  job->limits = limits_;
  // Only lowers the cap: against the default of 1 GiB, a maxBytes of 2 GiB still leaves 1 GiB.
  if (maxBytes && *maxBytes < job->limits.maxBytes) job->limits.maxBytes = *maxBytes;
  // With a cap of 0, any byte fails as too large, and only then does an empty result succeed.
  job->emptyExpected = maxBytes == uint64_t(0);
  job_ = job;
  running_ = true;
  // The thread's copy of the pointer keeps the Job alive after the control drops or abandons it.
  std::thread([job] { Run(job); }).detach();
}

void FileCopier::CancelCopy() {
  ++generation_;
  running_ = false;
  // Finished jobs are released only here, at the next copy or cancel.
  std::erase_if(abandoned_, [](const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(job->doneMutex);
    return job->done;
  });
  if (!job_) return;
  // Never waits for the transfer: a call blocked in it must not hold the window.
  job_->cancel = true;
  abandoned_.push_back(std::move(job_));
}

namespace {

void Report(FileCopier::Job& job, uint64_t total, bool force);

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto& job = *static_cast<FileCopier::Job*>(user);
  size_t bytes = size * count;
  // Checked before writing, so the file never passes the cap: with a cap of 100 and 90 bytes
  // written, a 20-byte chunk fails.
  if (job.written + bytes > job.limits.maxBytes) {
    job.tooLarge = true;
    // Returning less than was given makes curl stop with a write error; the flag records which
    // cause it was.
    return 0;
  }
  if (!WriteAll(job.fd, data, bytes)) {
    job.writeFailed = true;
    return 0;
  }
  job.written += bytes;
  return bytes;
}

int TransferInfo(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto& job = *static_cast<FileCopier::Job*>(user);
  // A non-zero return makes curl abort, which is how a cancel reaches a web transfer.
  if (job.cancel) return 1;
  if (now > 0) Report(job, total > 0 ? static_cast<uint64_t>(total) : 0, false);
  return 0;
}

void RunTransfer(FileCopier::Job* job) {
  uint64_t generation = job->generation;
  auto fail = [&](CopyFailure kind, const std::string& reason) {
    job->link->Post([generation, kind, reason](FileCopier& owner) { owner.DeliverEnd(generation, false, kind, reason, 0); });
  };

  // Beside the destination, so the final rename stays within one file system.
  std::string temp = FolderOf(job->to) + "/.download-XXXXXX";
  job->fd = mkostemp(temp.data(), O_CLOEXEC);
  if (job->fd < 0) return fail(CopyFailure::Failed, "cannot create a file beside " + job->to);
  auto discard = [&] {
    if (job->fd >= 0) close(job->fd);
    job->fd = -1;
    unlink(temp.c_str());
  };

  uint64_t total = 0;
  if (IsWebAddress(job->from)) {
    CURL* curl = curl_easy_init();
    if (!curl) {
      discard();
      return fail(CopyFailure::Unreachable, "no HTTP client");
    }
    char errorText[CURL_ERROR_SIZE] = "";
    struct curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    bool secure = Lower(job->from.substr(0, 8)) == "https://";
    curl_easy_setopt(curl, CURLOPT_URL, job->from.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects never lead from https to plain http.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!job->limits.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, job->limits.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, job->limits.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, job);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, job);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length > 0 ? static_cast<uint64_t>(length) : 0;
    long systemError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &systemError);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A cancelled job ends silently, as CancelCopy promises no event.
    if (job->cancel) return discard();
    if (code != CURLE_OK || status < 200 || status > 299) {
      discard();
      std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
      // Tested first, since curl reports the cap only as a write error.
      if (job->tooLarge) return fail(CopyFailure::Failed, "larger than allowed");
      // curl found no error but the status is not 2xx, as with a 3xx that had no Location to
      // follow.
      if (code == CURLE_OK) reason = "HTTP status " + std::to_string(status);
      // Only a connection refused by the host, seen as ECONNREFUSED, is Refused; other connect
      // failures fall to Unreachable below.
      if (code == CURLE_COULDNT_CONNECT && systemError == ECONNREFUSED) return fail(CopyFailure::Refused, reason);
      // The connect time-out is the only limit curl is given (the watchdog bounds the rest): the
      // server did not answer in time, whether or not its name was looked up.
      if (code == CURLE_OPERATION_TIMEDOUT) return fail(CopyFailure::TimedOut, reason);
      if (code == CURLE_PEER_FAILED_VERIFICATION) return fail(CopyFailure::Untrusted, reason);
      // The address given is http or https: a scheme refused can only be a redirection's.
      if (code == CURLE_UNSUPPORTED_PROTOCOL) return fail(CopyFailure::Redirected, reason);
      bool unreachable =
          code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR;
      return fail(unreachable ? CopyFailure::Unreachable : CopyFailure::Failed, reason);
    }
  } else if (HasScheme(job->from)) {
    discard();
    return fail(CopyFailure::Unreachable, "only http and https addresses are fetched");
  } else {
    int in = platform::OpenOutsideFile(job->from.c_str());
    struct stat info {};
    if (in < 0 || fstat(in, &info) != 0) {
      if (in >= 0) close(in);
      discard();
      return fail(CopyFailure::Unreachable, "cannot open " + ShownAddress(job->from) + " as a file");
    }
    total = static_cast<uint64_t>(info.st_size);
    char buffer[65536];
    bool ok = true;
    for (;;) {
      if (job->cancel) break;
      ssize_t n = read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      // Goes through WriteBody, so a local copy obeys the same cap and byte count as a download.
      if (WriteBody(buffer, 1, static_cast<size_t>(n), job) != static_cast<size_t>(n)) {
        ok = false;
        break;
      }
      Report(*job, total, false);
    }
    close(in);
    if (job->cancel) return discard();
    if (!ok) {
      discard();
      return fail(CopyFailure::Failed, job->tooLarge ? "larger than allowed" : "read or write failed");
    }
  }

  // A zero-byte source fails unless the caller asked for an empty file.
  if (job->written == 0 && !job->emptyExpected) {
    discard();
    return fail(CopyFailure::Failed, "empty");
  }
  // Forced, so the final count shows even within 100 ms of the last event.
  Report(*job, total, true);
  // Flushed before the rename exposes it; mkostemp creates the file with mode 0600, widened here
  // to 0644.
  bool stored = fsync(job->fd) == 0 && fchmod(job->fd, 0644) == 0;
  stored = close(job->fd) == 0 && stored;
  job->fd = -1;
  if (job->cancel) {
    unlink(temp.c_str());
    return;
  }
  // The rename swaps in the new file in one step, so readers see either the old file or the whole
  // new one.
  if (!stored || std::rename(temp.c_str(), job->to.c_str()) != 0) {
    unlink(temp.c_str());
    return fail(CopyFailure::Failed, "cannot write " + job->to);
  }
  uint64_t bytes = job->written;
  job->link->Post([generation, bytes](FileCopier& owner) { owner.DeliverEnd(generation, true, CopyFailure::Failed, "", bytes); });
}

// The worker's whole life: one transfer, then the mark that it has ended.
void Run(std::shared_ptr<FileCopier::Job> job) {
  RunTransfer(job.get());
  // Set under the lock and announced, so the destructor's wait wakes at once.
  std::lock_guard<std::mutex> lock(job->doneMutex);
  job->done = true;
  job->doneChanged.notify_all();
}

void Report(FileCopier::Job& job, uint64_t total, bool force) {
  auto now = std::chrono::steady_clock::now();
  uint64_t copied = job.written;
  // curl calls in about once a second even while nothing arrives: only new bytes are progress,
  // or the watchdog would never see a stalled transfer.
  if (!force && (copied == job.reportedBytes || now - job.lastReport < REPORT_EVERY)) return;
  job.lastReport = now;
  job.reportedBytes = copied;
  uint64_t generation = job.generation;
  job.link->Post([generation, total, copied](FileCopier& owner) { owner.DeliverProgress(generation, total, copied); });
}

}  // namespace

}  // namespace updatra
