// The engine's configuration page (dialog 107).
#pragma once

#include "platform/Hwnd.h"

class QWidget;

enum OcspPageControl {
  IDC_OCSP_ENABLED = 1002,
  IDC_OCSP_HOSTS = 1003,
  IDC_OCSP_TIMEOUT = 1004,
  IDC_OCSP_POLICY_CERTIFICATE = 1009,
  IDC_OCSP_POLICY_BOTH = 1010,
  IDC_OCSP_POLICY_SETTING = 1011,
  IDC_OCSP_HOSTS_LABEL = 1012,
  IDC_OCSP_TIMEOUT_LABEL = 1013,
  IDC_OCSP_HOSTS_EXAMPLE = 1014,
  IDC_OCSP_SECONDS_LABEL = 1015,
};

constexpr const char* OCSP_HOSTS_REFUSED_TEXT = "Host string does not contains suffix http:// or https://";
constexpr const char* OCSP_HOSTS_REFUSED_CAPTION = "Error";

void BuildOcspPage(QWidget* page);
void FillOcspPage(QWidget* page);
// False, after telling the user, when the engine is enabled with a host entry that names no
// http:// or https:// address.
bool CheckOcspPage(QWidget* page);
void ReadOcspPage(QWidget* page);

// Whether every ";"-separated entry of hosts holds "http://" or "https://" (in either of the
// two spellings the page has always taken).
bool HostEntriesAreUrls(const char* hosts);

// The page alone in a sheet of its own, captioned with its heading. 1 after OK, 0 after
// Cancel, -1 without a GUI.
int ShowOcspConfigSheet(HWND owner);
