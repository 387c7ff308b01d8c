// What the parts of the PKCS#11 token engine share: its name, its settings and its texts.
#pragma once

#include <string>

constexpr const char* P11_ENGINE_NAME = "P11_ENGINE";

// Section "Plugins\Pkcs11Plugin".
struct P11Settings {
  int enabled;
  int enabledNR;     // confirm the PIN before a signature with a non-repudiation key
  int loginTimeout;  // seconds a typed PIN stays good without use; 0: for ever
};
extern P11Settings p11Settings;

// The text of key in the engine's section of the localised-text file, else defaultText.
std::string P11Text(const char* key, const char* defaultText);
