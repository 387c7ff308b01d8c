// What the parts of the PKCS#12 file engine share: its settings block, its texts and its trace.
#pragma once

#include <string>

#include "engines/p12/P12Codes.h"

constexpr const char* P12_ENGINE_NAME = "P12_ENGINE";

// Section "Plugins\Pkcs12Plugin".
struct P12Settings {
  int enabled;
  int autoPropagation;     // "AutoPropagazione"
  int strongProtection;    // "ProtezioneAvanzata"
  char defaultProfileDir[P12_PATH_SIZE];  // "defaultprofiledir"
};
extern P12Settings p12Settings;

// The text of key in the engine's section of the localised-text file, else defaultText.
std::string P12Text(const char* key, const char* defaultText);

// The end of a traced entry: level 1 with the code as the log code when it failed, else level 3.
// Returns code.
int TraceEnd(int code, const char* text);
