/*
 * Rebuilds the tray menu from scratch each time: a disabled title, then the actions for the login
 * state, then the optional and fixed entries. Each action carries its TrayCommand as data, and its
 * text is looked up by key, with an Italian default.
 */
#include "service/TrayMenu.h"

#include <QAction>
#include <QMenu>

namespace wrapperservice {

void FillTrayMenu(QMenu* menu, int loginState, const MenuFeatures& f, const MenuText& text) {
  menu->clear();
  auto add = [&](const char* key, const char* defaultText, int command) {
    QAction* action = menu->addAction(text(key, defaultText));
    action->setData(command);
    return action;
  };
  // Data 0 matches no TrayCommand, and the title cannot be chosen anyway.
  add("MENU_MENU", "Menu", 0)->setEnabled(false);
  menu->addSeparator();
  // State 2 offers both Login and Logout. Any value other than 1 or 2 shows only Login.
  switch (loginState) {
    case 1:
      add("MENU_LOGOUT", "Logout", CMD_LOGOUT);
      if (f.changePin) add("MENU_CAMBIOPIN", "Cambio Pin", CMD_CHANGE_PIN);
      if (f.changePuk) add("MENU_CAMBIOPUK", "Cambio Puk", CMD_CHANGE_PUK);
      if (f.unblockPin) add("MENU_SBLOCCOPIN", "Sblocco Pin", CMD_UNBLOCK_PIN);
      if (f.installCerts) add("MENU_INSTCERT", "Installa Certificati", CMD_INSTALL_CERTS);
      add("MENU_SHOWKEY", "Chiavi utente", CMD_USER_KEYS);
      break;
    case 2:
      add("MENU_LOGINTM", "Login(timeout)", CMD_LOGIN);
      add("MENU_LOGOUT", "Logout", CMD_LOGOUT);
      break;
    default:
      add("MENU_LOGIN", "Login", CMD_LOGIN);
      break;
  }
  // These entries and the three fixed ones follow in every login state.
  if (f.requestCerts) add("MENU_REQCERT", "Richiedi Certificati", CMD_REQUEST_CERTS);
  if (f.addressBook) add("MENU_ADDRBOOK", "Rubrica", CMD_ADDRESS_BOOK);
  add("MENU_SHOWTLS", "TrustList", CMD_TRUST_LIST);
  add("MENU_CONFIG", "Configurazione", CMD_CONFIG);
  add("MENU_EXIT", "Esci", CMD_EXIT);
}

}  // namespace wrapperservice
