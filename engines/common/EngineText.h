// An engine's localised texts: the engine's name is the section of its texts.
#pragma once

#include <string>

struct EngineData;

// The text of key in the engine's section of the localised-text file, else defaultText (also
// before the host has given its services).
std::string EngineText(const EngineData* engine, const char* key, const char* defaultText);
