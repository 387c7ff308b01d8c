// How many times slower than the ordinary build this test run is (the sanitizer build exports
// LUMADEX_TEST_TIME_SCALE): windows a test gives the code under test, such as a watchdog's,
// grow by it so that a slow build is never taken for a stalled one.
#pragma once

#include <cstdlib>

namespace lumadex::testsupport {

inline int TimeScale() {
  const char* value = std::getenv("LUMADEX_TEST_TIME_SCALE");
  const int scale = value ? std::atoi(value) : 1;
  return scale > 1 ? scale : 1;
}

}  // namespace lumadex::testsupport
