// A test that fails a fatal check ends within its own time: its dialogs cancelled, its threads
// ended, or its program ended when a thread will not. The failing tests run in child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "testing/dialogdriver/FailedTestEnd.h"

namespace {

using namespace std::chrono_literals;
using lumadex::testsupport::Scaled;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int status = -1;
  std::string output;
  Clock::duration took{};
};

Outcome RunScenario(const std::string& name) {
  Outcome outcome;
  const auto start = Clock::now();
  outcome.output = lumadex::testsupport::RunTool({FAILING_SCENARIOS, "--gtest_filter=FailingScenario." + name},
                                                 &outcome.status);
  outcome.took = Clock::now() - start;
  return outcome;
}

TEST(FailedTestEnd, EndsWithinItsOwnTime) {
  const std::string reportEnd = "1 FAILED TEST";
  const std::string ended = "The test program ends here.";
  struct Row {
    const char* scenario;
    const char* failure;
    bool threadStuck;
  };
  const std::vector<Row> rows = {
      {"DialogShownAfterTheWait", "held back past the wait", false},
      {"WindowAfterWindow", "a dialog that never shows", false},
      {"ThreadThatNeverEnds", "a dialog that never shows", true},
  };
  // At once: the last one takes the whole grace.
  std::vector<std::future<Outcome>> runs;
  for (const Row& row : rows) runs.push_back(std::async(std::launch::async, RunScenario, std::string(row.scenario)));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.scenario);
    const Outcome outcome = runs[i].get();
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(row.failure), std::string::npos) << outcome.output;
    if (row.threadStuck) {
      EXPECT_NE(outcome.output.find(ended), std::string::npos) << outcome.output;
      EXPECT_GE(outcome.took, Scaled(dialogdriver::FAILED_TEST_GRACE));
    } else {
      // The whole report: the test's threads ended and its program came back from the test.
      EXPECT_NE(outcome.output.find(reportEnd), std::string::npos) << outcome.output;
      EXPECT_EQ(outcome.output.find(ended), std::string::npos) << outcome.output;
      EXPECT_LT(outcome.took, Scaled(dialogdriver::DEFAULT_WAIT)) << outcome.output;
    }
  }
}

}  // namespace
