/*
 * Resolves the localised-text file once per process, then serves its texts in three ways chosen by
 * GetLocalisedString's mode: a text copied into a caller's buffer, a dialog's caption and control
 * texts filled from keys sharing a prefix, or a "message|caption" text shown as a message box.
 * Every read falls back to the default text given.
 */
#include "library/core/LocalisedText.h"

#include <strings.h>

#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "library/core/DataFiles.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/IniFile.h"
#include "platform/MessageBox.h"

// The path comes from LUMADEX_LOCRES_FILE when that is set and non-empty, else from DataFilePath;
// later changes to the variable are not seen, and the returned pointer stays valid because the
// string never changes after the first call.
const char* LocalisedTextFilePath() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    const char* env = getenv("LUMADEX_LOCRES_FILE");
    path = (env && *env) ? std::string(env) : DataFilePath(9, LOCALISED_TEXT_FILE);
  });
  return path.c_str();
}

namespace {

void FillDialogTexts(QWidget* dialog, const char* section, const char* prefix) {
  if (!dialog || !prefix) return;
  std::string file = LocalisedTextFilePath();
  size_t prefixLen = strlen(prefix);
  size_t listed = 0;
  for (const std::string& key : platform::IniKeys(file, section)) {
    listed += key.size() + 1;
    if (listed > 4096) break;  // the key listing holds 4096 characters
    // Keys match the prefix without regard to case: with prefix "DLG", "DLG" itself sets the title
    // and "dlg12" sets control 12, while "DLG12a" is skipped because the text after the prefix
    // must be all digits.
    if (key.size() < prefixLen || strncasecmp(key.c_str(), prefix, prefixLen) != 0) continue;
    char value[256];
    platform::IniGetString(file, section, key, "", value, sizeof value);
    if (!value[0]) continue;
    if (key.size() == prefixLen) {
      dialog->setWindowTitle(QString::fromUtf8(value));
    } else {
      char* end = nullptr;
      long id = strtol(key.c_str() + prefixLen, &end, 10);
      if (end && *end == 0) platform::SetControlText(dialog, static_cast<int>(id), value);
    }
  }
}

int ShowTextAsMessageBox(HWND owner, const char* section, const char* key, const char* defaultText,
                         unsigned flags) {
  char text[256];
  platform::IniGetString(LocalisedTextFilePath(), section ? section : "", key ? key : "", defaultText, text,
                         sizeof text);
  // For "|Nessun supporto|KDL|x" the leading bar is skipped, the message is "Nessun supporto" and
  // the caption "KDL"; anything after a second bar is ignored.
  const char* p = text;
  while (*p == '|') ++p;
  std::string all = p;
  size_t bar = all.find('|');
  std::string message = all.substr(0, bar);
  std::string caption;
  if (bar == std::string::npos) {
    caption = "Errore";  // the system's default caption
  } else {
    caption = all.substr(bar + 1);
    caption = caption.substr(0, caption.find('|'));
  }
  return platform::ShowMessageBox(owner, message, caption, flags);
}

}  // namespace

const char* GetLocalisedString(int mode, const char* section, const char* key, const char* defaultText,
                               void* bufOrWindow, int sizeOrFlags) {
  switch (mode) {
    case 0: {
      char* buf = static_cast<char*>(bufOrWindow);
      // A null buffer or a size of zero or less reads nothing and hands back the buffer as it
      // came.
      if (!buf || sizeOrFlags <= 0) return buf;
      platform::IniGetString(LocalisedTextFilePath(), section ? section : "", key ? key : "", defaultText, buf,
                             sizeOrFlags);
      return buf;
    }
    case 1: {
      QWidget* dialog = platform::WidgetFromHwnd(static_cast<HWND>(bufOrWindow));
      platform::RunOnGuiThread([&] { FillDialogTexts(dialog, section ? section : "", key); });
      return nullptr;
    }
    case 2: {
      int id = ShowTextAsMessageBox(static_cast<HWND>(bufOrWindow), section, key, defaultText,
                                    static_cast<unsigned>(sizeOrFlags));
      // The button's number travels in the pointer's value, so the caller casts it back to an
      // integer.
      return reinterpret_cast<const char*>(static_cast<intptr_t>(id));
    }
    default:
      return nullptr;
  }
}
