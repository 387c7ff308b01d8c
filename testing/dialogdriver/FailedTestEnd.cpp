#include "testing/dialogdriver/FailedTestEnd.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/TimeScale.h"

namespace dialogdriver {
namespace {

class FailedTestEnd : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.fatally_failed()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    failed_ = true;
    CancelEveryDialog(true);
    // A thread of its own: the test's thread may be the one that waits.
    watchdog_ = std::thread([this] {
      const auto grace = lumadex::testsupport::Scaled(FAILED_TEST_GRACE);
      std::unique_lock<std::mutex> held(mutex_);
      if (changed_.wait_for(held, grace, [this] { return !failed_; })) return;
      // Beside GoogleTest's own report of the failure.
      printf("The test failed and has not ended %lld s after its failure (its dialogs were cancelled): a thread of "
             "it still runs. The test program ends here.\n",
             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
      fflush(stdout);
      std::_Exit(1);
    });
  }

  // A failure outside a test (a suite's set-up or tear-down) ends with its suite or the program.
  void OnTestEnd(const ::testing::TestInfo&) override { Ended(); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { Ended(); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Ended(); }

 private:
  void Ended() {
    std::thread watchdog;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failed_) return;
      failed_ = false;
      watchdog.swap(watchdog_);
    }
    changed_.notify_all();
    watchdog.join();
    CancelEveryDialog(false);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool failed_ = false;  // from a fatal failure until its test ends
  std::thread watchdog_;
};

}  // namespace

bool EndFailedTestsInTime() {
  // GoogleTest owns and deletes it with its listeners.
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedTestEnd);
  return true;
}

}  // namespace dialogdriver
