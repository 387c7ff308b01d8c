/*
 * Runs jobs one at a time on a single thread, in the order they were posted. One mutex guards the
 * queue and the flags, and changed_ wakes the thread. Start runs the first job at once, but queued
 * jobs wait for Open. After PostLast or DropWaitingAndPostLast, Post refuses new jobs, and the
 * thread exits once that last job has run. The destructor posts an empty last job, opens and
 * joins, so jobs already queued still run before teardown.
 */
#include "service/SessionWorker.h"

#include "platform/GuiThread.h"

namespace wrapperservice {

SessionWorker::~SessionWorker() {
  // Ignored when a last job is already queued. Open lets the thread run even if the service never
  // opened it.
  PostLast([] {});
  Open();
  Join();
}

void SessionWorker::Start(Job first) {
  thread_ = std::thread([this, first = std::move(first)] { Run(first); });
}

void SessionWorker::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool SessionWorker::Post(Job job, Job dropped, std::string caller) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused once the last job is queued, since the thread ends after it and nothing later would
    // run.
    if (lastPosted_) return false;
    jobs_.push_back({std::move(job), std::move(dropped), std::move(caller)});
  }
  changed_.notify_all();
  return true;
}

void SessionWorker::PostLast(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastPosted_) return;
    jobs_.push_back({std::move(job), {}, {}});
    lastPosted_ = true;
  }
  changed_.notify_all();
}

void SessionWorker::DropWaitingAndPostLast(Job last) {
  // The waiting jobs are moved out under the lock, and their dropped actions run after it is
  // released, so an action may call back into the worker without locking mutex_ a second time.
  std::deque<Waiting> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastPosted_) return;
    waiting.swap(jobs_);
    jobs_.push_back({std::move(last), {}, {}});
    lastPosted_ = true;
  }
  changed_.notify_all();
  for (Waiting& w : waiting)
    if (w.dropped) w.dropped();
}

bool SessionWorker::DropCaller(const std::string& caller) {
  // Declared before the lock, so the removed jobs and what they hold are destroyed after the lock
  // is released.
  std::deque<Waiting> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // An empty caller matches nothing, so jobs posted without a caller are never dropped here.
    if (!caller.empty() && it->caller == caller) {
      gone.push_back(std::move(*it));
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  if (!running_ || caller.empty() || runningCaller_ != caller) return false;
  runningAbandoned_ = true;
  return true;
}

bool SessionWorker::Idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.empty() && !running_;
}

void SessionWorker::Join() {
  // A thread cannot join itself, so a join called on the worker, for example from a job, is
  // skipped.
  if (thread_.joinable() && !OnWorkerThread()) thread_.join();
}

void SessionWorker::Run(Job first) {
  threadKey_ = platform::ThreadKey();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set while the first job runs, so Idle reports busy before Open.
    running_ = true;
  }
  if (first) first();
  for (;;) {
    Job job;
    std::string caller;
    bool last = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      running_ = false;
      // Open alone does not wake the thread; it also needs a job waiting.
      changed_.wait(lock, [this] { return open_ && !jobs_.empty(); });
      job = std::move(jobs_.front().job);
      caller = std::move(jobs_.front().caller);
      jobs_.pop_front();
      // The last job is always appended at the end and later posts are refused. So with
      // lastPosted_ set, an empty queue means the job just taken is the last one.
      last = lastPosted_ && jobs_.empty();
      running_ = true;
      runningCaller_ = caller;
      runningForCaller_ = !caller.empty();
      runningAbandoned_ = false;
    }
    // The job's dialogs then belong to the bus client it works for; an empty caller stands for
    // none.
    platform::SetThreadCaller(caller);
    job();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared after each job, so both flags read false between jobs.
      runningForCaller_ = false;
      runningAbandoned_ = false;
    }
    if (last) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

}  // namespace wrapperservice
