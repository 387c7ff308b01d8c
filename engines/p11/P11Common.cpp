/*
 * Holds the engine's settings, initially disabled, and fetches its localised texts.
 */
#include "engines/p11/P11Common.h"

#include "engines/common/EngineText.h"
#include "engines/frame/EngineFrame.h"

P11Settings p11Settings = {0, 1, 300};

std::string P11Text(const char* key, const char* defaultText) {
  return EngineText(engine_frame::Engine(), key, defaultText);
}
