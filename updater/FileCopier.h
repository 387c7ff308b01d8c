// The download control: copies one source, an http(s) address or a local file, into one local
// file on a worker thread and reports progress, completion and failure as events delivered on
// the thread that owns the control. The destination is only ever replaced whole, by a rename of
// a temporary file beside it, and only when the transfer succeeded.
#pragma once
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace updatra {

struct CopierLimits {
  uint64_t maxBytes = uint64_t(1) << 30;  // a larger source fails
  long connectTimeoutMs = 15000;
  // The anchors of the server's TLS certificate; empty: the machine's roots.
  std::string caFile;
};

// How a transfer failed: it never reached the source (no host, no TLS connection), its server
// did not answer the connection within the connect time-out, its server refused the connection,
// its server's certificate was refused, it was sent on to an address that is not fetched
// (another scheme than http or https, or http after https), or it reached the source and got no
// usable file (an HTTP error status, too large, empty where a file was expected, unwritable
// destination).
enum class CopyFailure { Unreachable, TimedOut, Refused, Untrusted, Redirected, Failed };

class FileCopier : public QObject {
 public:
  explicit FileCopier(CopierLimits limits = {}, QObject* parent = nullptr);
  ~FileCopier() override;

  // Starts a copy; an earlier one is cancelled first. Returns at once. A maxBytes given lowers the
  // size cap for this copy. An empty source fails, unless the cap given is 0: the caller expects
  // a file of no bytes. A local source must be a regular file.
  void CopyFile(const std::string& from, const std::string& to, std::optional<uint64_t> maxBytes = std::nullopt);
  // Stops the running copy; raises no event, and no event of it arrives later. Returns at once:
  // the transfer ends on its own thread and removes what it wrote.
  void CancelCopy();
  bool CopyInProgress() const { return running_; }

  std::function<void(uint64_t totalBytes, uint64_t bytesCopied)> onProgress;  // total 0: unknown
  std::function<void(uint64_t bytes)> onComplete;
  std::function<void(CopyFailure kind, const std::string& reason)> onFailure;

  struct Job;
  struct Link;
  // Called on the owner's thread for a worker's events.
  void DeliverProgress(uint64_t generation, uint64_t totalBytes, uint64_t bytesCopied);
  void DeliverEnd(uint64_t generation, bool ok, CopyFailure kind, const std::string& reason, uint64_t bytes);

 private:
  CopierLimits limits_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Job> job_;
  // Transfers given up and still ending on their threads; the control's end waits a little for
  // them, so that none is cut off in the middle of the process's own end.
  std::vector<std::shared_ptr<Job>> abandoned_;
  uint64_t generation_ = 0;
  bool running_ = false;
};

// True for an address the control fetches over the network; false for a local path. Other
// schemes are neither and fail.
bool IsWebAddress(const std::string& source);
bool HasScheme(const std::string& source);

}  // namespace updatra
