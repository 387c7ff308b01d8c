// The address-book engine's settings block, kept under "Plugins\PABBasePlugin" by the frame, and
// what the engine derives from it.
#pragma once

#include <string>

#include "platform/Hwnd.h"

namespace pab {

inline constexpr const char* PAB_ENGINE_NAME = "AB_ENGINE";
inline constexpr int PAB_TEXT_SETTING_SIZE = 512;

// The engine's own book, in the user's cache folder (seeded from the installation when missing).
inline constexpr const char* USER_BOOK_FILE = "USERPAB.vcf";

struct PabSettings {
  int enabled;
  int useDefaultBook;                  // 1: the user's default book; 0: the engine's USER_BOOK_FILE
  char server[PAB_TEXT_SETTING_SIZE];  // "host[:port]" offered in the directory search
  char searchBase[PAB_TEXT_SETTING_SIZE];
  char filter[PAB_TEXT_SETTING_SIZE];
};

extern PabSettings pabSettings;

// The book file the settings name.
std::string BookPath();
// The user's default book, shared by the programs of the suite.
std::string DefaultBookPath();

// The text of key in the engine's section of the localised-text file, else defaultText.
std::string PabText(const char* key, const char* defaultText);
// A message box with the text of key (a "message|caption" pair, as defaultText) in which "%s"
// stands for detail; returns the button pressed (platform::IDYES ...).
int PabMessage(HWND owner, const char* key, const char* defaultText, const std::string& detail, unsigned flags);

}  // namespace pab
