// Elvaris's viewer object as callers on the bus reach it (fuzz/ViewerBus.h).
#include <cstdint>

#include "fuzz/ViewerBus.h"

namespace {
fuzzsupport::BusCalls* calls = nullptr;
}

// The servers start before the first input, so that no input is timed with their start.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  calls = fuzzsupport::StartViewer(viewers::Viewer::Elvaris);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  calls->Run(data, size);
  return 0;
}
