// The time-stamp engine's configuration page (dialog 107).
#pragma once

#include "library/core/EngineData.h"

class QWidget;

namespace tss {

constexpr int IDC_TSSPAGE_ENABLED = 1002;
constexpr int IDC_TSSPAGE_SERVER = 1003;
constexpr int IDC_TSSPAGE_ALGORITHM = 1004;
constexpr int IDC_TSSPAGE_TIMEOUT = 1005;
constexpr int IDC_TSSPAGE_URL = 1006;
constexpr int IDC_TSSPAGE_CLIENT_CERT = 1007;
constexpr int IDC_TSSPAGE_TCP = 1008;
constexpr int IDC_TSSPAGE_HTTP = 1009;
constexpr int IDC_TSSPAGE_SELECT_CERT = 1010;
constexpr int IDC_TSSPAGE_PASSWORD = 1011;
constexpr int IDC_TSSPAGE_USERNAME = 1012;
// Labels, numbered so that the localised-text file can name them.
constexpr int IDC_TSSPAGE_SERVER_LABEL = 1013;
constexpr int IDC_TSSPAGE_URL_LABEL = 1014;
constexpr int IDC_TSSPAGE_USERNAME_LABEL = 1015;
constexpr int IDC_TSSPAGE_PASSWORD_LABEL = 1016;
constexpr int IDC_TSSPAGE_CLIENT_CERT_LABEL = 1017;
constexpr int IDC_TSSPAGE_TIMEOUT_LABEL = 1018;
constexpr int IDC_TSSPAGE_ALGORITHM_LABEL = 1019;

void BuildTssPage(QWidget* page);
// After the frame filled the bound controls: the edits of the connection type not chosen are
// disabled, as is every locked key's control.
void FillTssPage(QWidget* page);

// The page alone in a sheet of its own; the host never calls it.
int ShowTssConfigSheet(HWND owner);

}  // namespace tss
