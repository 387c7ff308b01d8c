// The one thread that talks to the security library. Jobs run one at a time in the order they
// were posted; the thread that posts never waits for them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wrapperservice {

class SessionWorker {
 public:
  using Job = std::function<void()>;

  SessionWorker() = default;
  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // Starts the thread with first as its first job. Posted jobs wait until Open() is called, so
  // that nothing is served before the service is ready for it.
  void Start(Job first);
  void Open();
  // False once the last job was posted: the job is dropped. dropped runs instead of job when the
  // job is still waiting at a stop (DropWaitingAndPostLast). caller: the bus client the job works
  // for, empty for none; the dialogs it needs are that caller's.
  bool Post(Job job, Job dropped = {}, std::string caller = {});
  // Posts the job that ends the thread; later posts are dropped. Idempotent.
  void PostLast(Job job);
  // A stop: the jobs still waiting are taken out and their dropped actions run on the calling
  // thread; last is then the next job after the running one. Idempotent as PostLast.
  void DropWaitingAndPostLast(Job last);
  // The caller has gone: its waiting jobs are taken out unrun, their answers having nobody to
  // reach. True when the running job is one of its, which is abandoned from now on.
  bool DropCaller(const std::string& caller);
  // Any thread: whether the running job works for a caller, and whether that caller has gone
  // since it began. Both false between jobs.
  bool RunningForCaller() const { return runningForCaller_.load(); }
  bool RunningAbandoned() const { return runningAbandoned_.load(); }
  // No job waiting and none running.
  bool Idle() const;
  // The worker thread as the dialog layer names it (platform::ThreadKey); 0 before it started.
  unsigned long long ThreadKey() const { return threadKey_.load(); }
  bool OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  void Join();

 private:
  void Run(Job first);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Waiting {
    Job job;
    Job dropped;
    std::string caller;
  };
  std::deque<Waiting> jobs_;
  bool open_ = false;
  bool running_ = false;
  std::string runningCaller_;
  // Written under mutex_, read without it.
  std::atomic<bool> runningForCaller_{false};
  std::atomic<bool> runningAbandoned_{false};
  std::atomic<unsigned long long> threadKey_{0};
  bool lastPosted_ = false;
  std::thread thread_;
};

}  // namespace wrapperservice
