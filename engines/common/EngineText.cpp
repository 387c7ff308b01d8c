/*
 * Reads an engine's localised text through the host's GetStringRes callback into a fixed 1024-byte
 * buffer, and forces termination so that a text cut short by the host still ends.
 */
#include "engines/common/EngineText.h"

#include "library/core/EngineData.h"

std::string EngineText(const EngineData* engine, const char* key, const char* defaultText) {
  if (!engine || !engine->GetStringRes) return defaultText;
  char buffer[1024];
  engine->GetStringRes(0, engine->name, key, defaultText, buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = 0;
  return buffer;
}
