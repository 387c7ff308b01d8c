// How many times slower than the ordinary build this test run is (the sanitizer build exports
// LUMADEX_TEST_TIME_SCALE): windows a test gives the code under test, such as a watchdog's,
// grow by it so that a slow build is never taken for a stalled one. The tests' wait helpers (the
// dialog driver, the peers, the fixtures' waits) grow their time-outs by it themselves: a test
// names the time-out of the ordinary build.
#pragma once

#include <chrono>
#include <cstdlib>

namespace lumadex::testsupport {

inline int TimeScale() {
  const char* value = std::getenv("LUMADEX_TEST_TIME_SCALE");
  const int scale = value ? std::atoi(value) : 1;
  return scale > 1 ? scale : 1;
}

// A test's time-out as this run needs it.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds timeout) { return timeout * TimeScale(); }

}  // namespace lumadex::testsupport
