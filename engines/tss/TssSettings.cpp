/*
 * Holds the shared settings block and checks its stored time-out before queries use it.
 */
#include "engines/tss/TssSettings.h"

namespace tss {

TssSettings tssSettings;

int TimeoutSeconds() {
  int seconds = tssSettings.timeout;
  // Outside 1 to 3600 seconds, e.g. 0 or 5000, the default 20 applies.
  return seconds >= MIN_TIMEOUT_SECONDS && seconds <= MAX_TIMEOUT_SECONDS ? seconds : DEFAULT_TIMEOUT_SECONDS;
}

}  // namespace tss
