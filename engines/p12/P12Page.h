// The engine's configuration page (dialog 107).
#pragma once

#include "platform/Hwnd.h"

class QWidget;

enum P12PageControl {
  IDC_P12PAGE_ENABLED = 1002,
  IDC_P12PAGE_PROFILE_DIR = 1003,
  IDC_P12PAGE_BROWSE = 1004,
  IDC_P12PAGE_AUTO = 1005,
  IDC_P12PAGE_STRONG = 1006,
  IDC_P12PAGE_PROFILE_LABEL = 1007,
  IDC_P12PAGE_GROUP = 1008,
};

void BuildP12Page(QWidget* page);
void FillP12Page(QWidget* page);

// The page alone in a sheet of its own, twice ("PKCS12 KeyStore" and "PKCS12 KeyStore pag2"),
// captioned "P12 Configuration". 1 after OK, 0 after Cancel, -1 without a GUI.
int ShowP12ConfigSheet(HWND owner);
