// The library's three pages of the configuration sheet (base parameters, administrative
// functions, desktop settings) and the save-file chooser they use.
#pragma once
#include <functional>
#include <string>

#include "library/core/EngineData.h"
#include "platform/Hwnd.h"

class QWidget;

// Templates and controls, numbered as the localised texts address them.
enum BasePageControl {
  IDD_BASEPAGE1 = 107,
  IDD_BASEPAGE2 = 5003,
  IDD_KDLPAGE1 = 108,
  // base page
  IDC_LOG_FILE = 1003,
  IDC_LOG_FILE_BROWSE = 1004,
  IDC_LOG_LEVEL = 5005,
  IDC_LOGIN_TIMEOUT = 5006,
  IDC_UPD_SERVER = 5008,
  IDC_UPD_SERVER_GO = 1005,
  IDC_UPD_CONFIG = 5009,
  IDC_UPD_CONFIG_GO = 1007,
  IDC_PROXY_USER = 1012,
  IDC_PROXY_PASSWORD = 1011,
  IDC_CADES_SIGN = 5070,
  IDC_CADES_VERIFY = 5071,
  // administrative page
  IDC_PLAIN_SAVE_FILE = 5052,
  IDC_PLAIN_SAVE_BROWSE = 1004,
  IDC_PLAIN_SAVE = 1007,
  IDC_GEN_PLAIN_FILE = 1008,
  IDC_GEN_PLAIN_BROWSE = 1009,
  IDC_GEN_CIPHER_FILE = 1010,
  IDC_GEN_CIPHER_BROWSE = 1011,
  IDC_GENERATE = 5053,
  // desktop page
  IDC_SURE_DEL = 5048,
  IDC_COUNTERSIGN = 5049,
  IDC_SMIME = 5050,
  IDC_EXTENSIONS = 5051,
  IDC_EXTENSIONS_LABEL = 5069,
};

// Page records, titled from the loaded settings. Apply answers 0 when the page must not be left.
const EnginePropertyPage* GetBaseParametersPage();
const EnginePropertyPage* GetAdminPage();
const EnginePropertyPage* GetKdlPage();

// Asks for a file to save to, owned by owner; filter is a Qt name filter whose first pattern
// gives the extension added to a name typed without one. Nonzero with the path (cut to size)
// when a file was chosen; path is left as it was otherwise.
int SaveFileDialog(HWND owner, char* path, int size, const char* filter, const char* title);

// What SaveFileDialog shows; tests put a chooser of their own here. Null restores the
// system's save-file dialog.
using FileChooser =
    std::function<bool(QWidget* owner, const std::string& title, const std::string& filter, std::string* path)>;
void SetFileChooser(FileChooser chooser);
