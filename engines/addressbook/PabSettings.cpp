/*
 * Holds the process-wide settings block and derives from it the book's path and the engine's
 * localised texts through the frame's engine callbacks. Each falls back to a built-in default when
 * no engine or callback is present.
 */
#include "engines/addressbook/PabSettings.h"

#include <vector>

#include "engines/frame/EngineFrame.h"
#include "platform/KnownFolders.h"
#include "platform/MessageBox.h"

namespace pab {

PabSettings pabSettings;

std::string DefaultBookPath() { return platform::LocalAppDataFolder() + "/lumadex/addressbook.vcf"; }

std::string BookPath() {
  if (pabSettings.useDefaultBook) return DefaultBookPath();
  EngineData* engine = engine_frame::Engine();
  if (!engine || !engine->GetDataFilePath) return DefaultBookPath();
  // The buffer is zero-filled, and its last byte is forced to zero, so a callback that fills all
  // of it or writes nothing still gives a terminated string.
  std::vector<char> path(4096, 0);
  engine->GetDataFilePath(0, USER_BOOK_FILE, path.data(), static_cast<int>(path.size()));
  path.back() = 0;
  return path.data();
}

std::string PabText(const char* key, const char* defaultText) {
  EngineData* engine = engine_frame::Engine();
  if (!engine || !engine->GetStringRes) return defaultText;
  std::vector<char> buffer(1024, 0);
  engine->GetStringRes(0, PAB_ENGINE_NAME, key, defaultText, buffer.data(), static_cast<int>(buffer.size()));
  buffer.back() = 0;
  return buffer.data();
}

int PabMessage(HWND owner, const char* key, const char* defaultText, const std::string& detail, unsigned flags) {
  std::string text = PabText(key, defaultText);
  // Only the first "|" splits: "Errore %s|Rubrica" gives message "Errore %s" and caption
  // "Rubrica". Without one, the whole text is the message and the caption is empty.
  size_t bar = text.find('|');
  std::string caption = bar == std::string::npos ? std::string() : text.substr(bar + 1);
  std::string message = text.substr(0, bar);
  // The detail goes in as it is: a "%" or "|" in it (a file name, a server's answer) stays.
  if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, detail);
  return platform::ShowMessageBox(owner, message, caption, flags);
}

}  // namespace pab
