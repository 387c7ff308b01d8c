// A program that catches the stop signals as the suite's programs do, with threads of its own that
// leave the signals unblocked (as Qt's and the library's threads do), so that the kernel may hand
// two signals to two threads at once.
//   StopSignalsChild exit|ignore quit|hold [made]
// exit: a signal after the first ends the process once the stop is held up past its grace, the
// file made (when given) removed first, from the thread that ends it; ignore: it does nothing.
// quit: the orderly stop ends the program with 0 at once; hold: it writes "stopping" and the
// program waits. Either way a line on standard input, answered with "ok", or its end, ends the
// program with 0. The first line on standard output, "ready", comes once the handlers are in place.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/StopSignals.h"

namespace {

constexpr int IDLE_THREADS = 4;

void Say(const char* line) {
  [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, line, strlen(line));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  QCoreApplication app(argc, argv);
  const bool exitWhenHeldUp = strcmp(argv[1], "exit") == 0;
  const bool hold = strcmp(argv[2], "hold") == 0;
  const std::string made = argc == 4 ? argv[3] : "";

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::vector<std::thread> idle;
  for (int i = 0; i < IDLE_THREADS; ++i)
    idle.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ended.wait(lock, [&] { return done; });
    });

  const bool caught = platform::CatchStopSignals(
      &app,
      [hold] {
        if (hold)
          Say("stopping\n");
        else
          QCoreApplication::exit(0);
      },
      exitWhenHeldUp ? platform::RepeatedStop::ExitWhenHeldUp : platform::RepeatedStop::Ignore, [&made] {
        if (!made.empty()) unlink(made.c_str());
      });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [] {
    char chunk[256];
    if (read(STDIN_FILENO, chunk, sizeof chunk) > 0) Say("ok\n");
    QCoreApplication::exit(0);
  });
  Say(caught ? "ready\n" : "not caught\n");

  const int status = caught ? app.exec() : 1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_all();
  for (std::thread& t : idle) t.join();
  return status;
}
