// How a test that failed a fatal check ends: its threads may wait in the code under test for a
// dialog that nobody answers now (some show only after the test stopped waiting for them), and
// the futures that hold them block in their destructors. From the failure on, every dialog and
// pop-up menu is cancelled as it shows; a test still running FAILED_TEST_GRACE later (grown by
// LUMADEX_TEST_TIME_SCALE) ends its process with a failure, never by the run's time-out.
// Every test program that links the dialog driver gets it.
#pragma once

#include <chrono>

namespace dialogdriver {

inline constexpr std::chrono::milliseconds FAILED_TEST_GRACE{30000};

// Registers the GoogleTest listener that does it; true once registered.
bool EndFailedTestsInTime();

// From any thread: cancel every dialog and pop-up menu open now and each one that shows from now
// on (on), or stop doing so (off).
void CancelEveryDialog(bool on);

}  // namespace dialogdriver
