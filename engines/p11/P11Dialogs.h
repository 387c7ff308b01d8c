// The engine's dialogs, owned by the window the host gave, localised with the engine's section,
// each run on the GUI thread while the caller waits. Without a GUI every dialog answers as
// cancelled and the wait notice shows nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engines/p11/P11Login.h"

// Control identifiers of the PIN dialog (101), the notice (102) and the list (106).
enum P11DialogControl {
  IDC_P11_PIN = 1000,
  IDC_P11_PROMPT = 1001,
  IDC_P11_NOTICE = 1002,
  IDC_P11_PIN_LABEL = 3003,
  IDC_P11_LIST_LABEL = 1006,
  IDC_P11_LIST = 1009,
};

// Dialog 101 in the variant of the mode; wrong marks the prompt for a PIN that was refused.
// False when cancelled. pin receives at most 63 characters.
bool AskPin(P11AuthMode mode, bool wrong, char* pin, int size);

// Dialog 103 for kind 0 (PIN), 1 (PUK) or 2 (unblock the PIN). False when cancelled.
bool AskPinChange(int kind, char* oldValue, char* newValue, int size);

// Dialog 102 as a modal notice: mode 3 captions button 1 "Seleziona"; above 1 button 1 shows,
// above 0 button 2. The button pressed: 1 or 2 (2 when closed or without a GUI).
int ShowSmartCardNotice(const std::string& text, int mode);

// Dialog 102 without buttons while the devices are scanned, for the life of the object.
class ScanNotice {
 public:
  explicit ScanNotice(const std::string& text);
  ~ScanNotice();
  ScanNotice(const ScanNotice&) = delete;
  ScanNotice& operator=(const ScanNotice&) = delete;

 private:
  struct Window;
  std::unique_ptr<Window> window_;
};

// Dialog 106: the position chosen in names (the first one preselected), -1 when cancelled.
int ChooseFromList(const std::string& caption, const std::string& label, const std::vector<std::string>& names);

// The open-file dialog for a PKCS#11 module, in the system's library folder. The chosen file's
// path, empty when cancelled.
std::string ChoosePkcs11Module();
