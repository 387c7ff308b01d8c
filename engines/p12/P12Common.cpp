/*
 * Holds the PKCS#12 engine's settings block, zero-initialised, and routes its localised texts and
 * trace through the engine frame.
 */
#include "engines/p12/P12Common.h"

#include "engines/common/EngineText.h"
#include "engines/common/ModuleLog.h"
#include "engines/frame/EngineFrame.h"

P12Settings p12Settings = {};

std::string P12Text(const char* key, const char* defaultText) {
  return EngineText(engine_frame::Engine(), key, defaultText);
}

int TraceEnd(int code, const char* text) {
  ModuleLog(code != 0 ? 1 : 3, code, "%s", text);
  return code;
}
