// Dialog 202 (the start-up dialog that stays behind as the owner window), the state icons and
// the numbered strings of the service: from the resource library when it loads, else the
// program's own copies.
#pragma once
#include <QIcon>
#include <QString>

#include <string>

class QDialog;

namespace wrapperservice {

enum : int {
  IDD_APPSPLASH = 202,
  ICON_TIMED_OUT = 201, ICON_LOGGED_IN = 202, ICON_LOGGED_OUT = 203,
  IDS_SERVICE_NAME = 100, IDS_MAIN_CLIENT = 101, IDS_TRAY_ERROR_CAPTION = 10109,
};

// Loads the resource library (from folder, else where the loader looks for it); false when the
// program's own copies are used.
bool LoadServiceResources(const std::string& folder = {});
QIcon StateIcon(int id);
// Empty for a string the program has no copy of (10109 without the library).
QString ServiceString(int id);
// The modeless start-up dialog, hidden; its object name is "dialog202".
QDialog* CreateStartupDialog();

}  // namespace wrapperservice
