// The engine's configuration page (dialog 107).
#pragma once

class QWidget;

enum P11PageControl {
  IDC_P11PAGE_ENABLED = 1002,
  IDC_P11PAGE_TIMEOUT = 1004,
  IDC_P11PAGE_CONFIRM_NR = 1005,
  IDC_P11PAGE_TIMEOUT_LABEL = 3002,
};

void BuildP11Page(QWidget* page);
