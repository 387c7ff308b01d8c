// The engine's configuration page (dialog 107).
#pragma once

class QWidget;

enum P11PageControl {
  IDC_P11PAGE_ENABLED = 1002,
  IDC_P11PAGE_TIMEOUT = 1004,
  IDC_P11PAGE_CONFIRM_NR = 1005,
  IDC_P11PAGE_TIMEOUT_LABEL = 3002,
};

#include "platform/Hwnd.h"

void BuildP11Page(QWidget* page);
// The page alone in a sheet of its own, captioned with its heading; the host never calls it.
// 1 after OK, 0 after Cancel, -1 without a GUI.
int ShowP11ConfigSheet(HWND owner);
