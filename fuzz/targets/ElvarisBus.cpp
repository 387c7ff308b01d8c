// Elvaris's viewer object as callers on the bus reach it (fuzz/ViewerBus.h).
#include <cstdint>

#include "fuzz/ViewerBus.h"

LUMADEX_BUS_FUZZ_TARGET(fuzzsupport::StartViewer(viewers::Viewer::Elvaris))
