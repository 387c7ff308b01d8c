#include "toolkit/ToolkitProcess.h"

#include <atomic>
#include <mutex>

#include "VtrSecurityWrapper.h"
#include "toolkit/KDLToolkit.h"

namespace toolkit {
namespace {

std::mutex startMutex;
bool startMade = false;           // under startMutex: a second Init answers 8889 even after an unload
std::atomic<bool> started{false};  // read by every member without the lock

}  // namespace

long StartLibrary(HWND owner, const char* configFile) {
  std::lock_guard<std::mutex> lock(startMutex);
  if (startMade) return ALREADY_STARTED;
  startMade = true;
  // The library's own answer is not examined: a library that did not start answers the calls
  // that follow with its own codes.
  InitSecurityWrapperEX(owner, configFile);
  started.store(true, std::memory_order_release);
  return 0;
}

bool LibraryStarted() { return started.load(std::memory_order_acquire); }

void UnloadLibrary() {
  std::lock_guard<std::mutex> lock(startMutex);
  if (started.exchange(false)) Unload();
}

}  // namespace toolkit
