// The tray icon's menu, built anew for the login state each time it opens.
#pragma once
#include <QString>

#include <functional>

class QMenu;

namespace wrapperservice {

// Tray commands; each action of the menu carries its number as data.
enum TrayCommand : int {
  CMD_LOGIN = 1, CMD_LOGOUT = 2, CMD_CONFIG = 3, CMD_ADDRESS_BOOK = 4, CMD_INSTALL_CERTS = 5,
  CMD_REQUEST_CERTS = 6, CMD_CHANGE_PIN = 7, CMD_CHANGE_PUK = 8, CMD_UNBLOCK_PIN = 9,
  CMD_USER_KEYS = 97, CMD_TRUST_LIST = 98, CMD_EXIT = 99,
};

// What the session offers, read on the session worker when the login state changes.
struct MenuFeatures {
  bool changePin = false;     // token function 2
  bool changePuk = false;     // 3
  bool unblockPin = false;    // 4
  bool installCerts = false;  // 5
  bool requestCerts = false;  // an enabled certificate-request engine
  bool addressBook = false;   // an enabled address-book engine
};

// The text of a menu key ("MENU_LOGIN" ...), its default given.
using MenuText = std::function<QString(const char* key, const char* defaultText)>;

// Empties menu and fills it for loginState (0 out, 1 in, 2 timed out).
void FillTrayMenu(QMenu* menu, int loginState, const MenuFeatures& features, const MenuText& text);

}  // namespace wrapperservice
