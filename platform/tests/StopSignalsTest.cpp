// The stop signals of a program with several threads, in a child process (StopSignalsChild).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/StopSignals.h"
#include "testing/TempDir.h"
#include "testing/peers/PeerProcess.h"

namespace {

using namespace std::chrono_literals;
using lumadex::testsupport::PeerProcess;
using lumadex::testsupport::WaitForExit;

constexpr auto START = 10s;
constexpr auto END = 10s;
// Signals sent after the continue at most, for a child that does not end.
constexpr int BURST_BOUND = 10000;

std::string Seen(const std::map<int, int>& statuses) {
  std::ostringstream text;
  for (const auto& [status, runs] : statuses) text << " status " << status << ": " << runs << " runs;";
  return text.str();
}

// Signals that arrive while the program is stopped are all handed out the moment it continues,
// to whichever of its threads run first: the case where two handlers run at once.
TEST(StopSignals, EveryRunEndsAsItsSignalsAsk) {
  struct Row {
    const char* what;
    const char* repeated;
    std::vector<int> whileStopped;
    bool burst;  // more signals after the continue, until the program is gone
    std::set<int> statuses;
    int runs;
  };
  const std::vector<Row> rows = {
      // A log-out sends SIGTERM and SIGHUP together: they ask for one stop.
      {"two signals at once: one orderly stop", "exit", {SIGTERM, SIGHUP}, false, {0}, 200},
      {"more signals within the grace: still one orderly stop", "exit", {SIGTERM, SIGINT}, true, {0}, 20},
      {"one signal: the orderly stop", "exit", {SIGTERM}, false, {0}, 3},
      {"a hang-up: the orderly stop too", "exit", {SIGHUP}, false, {0}, 3},
      {"a repeated signal ignored", "ignore", {SIGTERM, SIGINT}, false, {0}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::map<int, int> statuses;
    for (int run = 0; run < row.runs; ++run) {
      PeerProcess child({STOP_SIGNALS_CHILD, row.repeated, "quit"}, START);
      ASSERT_EQ(child.FirstLine(), "ready");
      const pid_t pid = child.Pid();
      int stopped = 0;
      kill(pid, SIGSTOP);
      ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(stopped));
      for (int signal : row.whileStopped) kill(pid, signal);
      kill(pid, SIGCONT);
      for (int sent = 0; row.burst && sent < BURST_BOUND && !WaitForExit(pid, 0ms); ++sent)
        kill(pid, sent % 2 ? SIGTERM : SIGINT);
      ++statuses[child.WaitForEnd(END)];
    }
    for (const auto& [status, runs] : statuses)
      EXPECT_TRUE(row.statuses.count(status)) << row.runs << " runs:" << Seen(statuses);
  }
}

// An orderly stop held up: the signals that come within its grace leave it to go on; the first one
// after it ends the process at once, and what the program made goes first.
TEST(StopSignals, AStopHeldUpPastItsGraceEndsAtTheNextSignalWithoutWhatItMade) {
  TempDir dir;
  const std::string made = dir / "fatto";
  std::ofstream(made) << "del programma";
  PeerProcess child({STOP_SIGNALS_CHILD, "exit", "hold", made}, START);
  ASSERT_EQ(child.FirstLine(), "ready");
  const pid_t pid = child.Pid();
  const auto first = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  kill(pid, SIGHUP);
  ASSERT_EQ(child.ReadLine(END), "stopping");
  const auto bound = first + platform::STOP_GRACE + END;
  while (!WaitForExit(pid, 20ms) && std::chrono::steady_clock::now() < bound) kill(pid, SIGINT);
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(child.WaitForEnd(END), 128 + SIGINT);
  EXPECT_GE(ended - first, platform::STOP_GRACE) << "ended within the grace";
  EXPECT_FALSE(std::filesystem::exists(made));
}

// A program whose orderly stop takes its time, asked to stop again and again meanwhile.
TEST(StopSignals, IgnoredSignalsLeaveTheProgramAnswering) {
  PeerProcess child({STOP_SIGNALS_CHILD, "ignore", "hold"}, START);
  ASSERT_EQ(child.FirstLine(), "ready");
  kill(child.Pid(), SIGTERM);
  ASSERT_EQ(child.ReadLine(END), "stopping");
  for (int sent = 0; sent < BURST_BOUND; ++sent) kill(child.Pid(), sent % 2 ? SIGTERM : SIGINT);
  EXPECT_NO_THROW(child.Command("end"));
  EXPECT_EQ(child.WaitForEnd(END), 0);
}

// When its owner goes before any stop, the signals get back the actions they had before: a
// program's own handler (the menu helper notes a stop between its runs) is in force again.
TEST(StopSignals, TheActionsFromBeforeComeBackWithTheOwnersEnd) {
  int argc = 1;
  char name[] = "stop-signals";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  struct sigaction own = {};
  own.sa_handler = [](int) {};
  sigemptyset(&own.sa_mask);
  struct sigaction before[std::size(platform::STOP_SIGNALS)] = {};
  for (size_t i = 0; i < std::size(platform::STOP_SIGNALS); ++i)
    sigaction(platform::STOP_SIGNALS[i], &own, &before[i]);
  {
    QObject owner;
    ASSERT_TRUE(platform::CatchStopSignals(&owner, [] {}));
    struct sigaction caught = {};
    sigaction(SIGTERM, nullptr, &caught);
    EXPECT_NE(caught.sa_handler, own.sa_handler);
  }
  for (size_t i = 0; i < std::size(platform::STOP_SIGNALS); ++i) {
    struct sigaction now = {};
    sigaction(platform::STOP_SIGNALS[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, own.sa_handler) << platform::STOP_SIGNALS[i];
    sigaction(platform::STOP_SIGNALS[i], &before[i], nullptr);
  }
}

}  // namespace
