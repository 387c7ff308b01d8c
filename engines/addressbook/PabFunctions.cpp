#include "engines/addressbook/PabFunctions.h"

#include <QPointer>
#include <atomic>
#include <vector>

#include "engines/addressbook/AddressBookDialog.h"
#include "engines/addressbook/PabControls.h"
#include "engines/addressbook/PabRecipients.h"
#include "engines/addressbook/PabSettings.h"
#include "engines/common/ModuleLog.h"
#include "platform/GuiThread.h"

namespace pab {
namespace {

// Touched on the GUI thread only.
QPointer<AddressBookDialog> managementWindow;
std::vector<QPointer<AddressBookDialog>> selectionWindows;
// How many of the engine's windows are open, readable from any thread: the engine's end asks the
// GUI thread for nothing (and never brings one up) when none is.
std::atomic<int> openWindows{0};

BookDialogSetup Setup(BookMode mode) {
  return BookDialogSetup{mode,           BookPath(),         pabSettings.server, pabSettings.searchBase,
                         pabSettings.filter, pabSettings.filter};
}

int RunCounted(AddressBookDialog* dialog) {
  ++openWindows;
  int result = dialog->exec();
  --openWindows;
  return result;
}

// Closes the window and whatever it opened on top of it (a contact, a search, a question), so
// that nothing of the engine runs on after its end.
void CloseWindow(AddressBookDialog* window) {
  if (!window) return;
  QList<QDialog*> inner = window->findChildren<QDialog*>();
  for (auto it = inner.rbegin(); it != inner.rend(); ++it)
    if ((*it)->isVisible()) (*it)->reject();
  window->reject();
}

}  // namespace

int PabGetStatus() { return 1; }

int PabShowAddressBook(HWND owner) {
  ModuleLog(3, 0, "Inizio ShowAddressBook");
  bool ran = platform::RunOnGuiThread([owner] {
    if (managementWindow) {
      managementWindow->showNormal();
      managementWindow->raise();
      managementWindow->activateWindow();
      managementWindow->setFocus();
      return;
    }
    ScopedDialog<AddressBookDialog> dialog(platform::WidgetFromHwnd(owner), Setup(BookMode::MANAGEMENT));
    managementWindow = dialog.get();
    RunCounted(dialog.get());
  });
  if (!ran) ModuleLog(1, 1, "Rubrica non mostrata: nessuna interfaccia grafica disponibile");
  ModuleLog(3, 0, "Fine ShowAddressBook");
  return 0;
}

int PabSelectRecipients(HWND owner, char** list, int* length) {
  ModuleLog(3, 0, "Inizio SelectRecipients");
  if (!list || !length) return 1;
  *list = nullptr;
  *length = 0;
  bool chosen = false;
  std::string text;
  bool ran = platform::RunOnGuiThread([&] {
    ScopedDialog<AddressBookDialog> dialog(platform::WidgetFromHwnd(owner), Setup(BookMode::SELECTION));
    selectionWindows.emplace_back(dialog.get());
    chosen = RunCounted(dialog.get()) == QDialog::Accepted && dialog;
    std::erase_if(selectionWindows,
                  [&](const QPointer<AddressBookDialog>& w) { return w.isNull() || w == dialog.get(); });
    if (chosen) text = dialog->ResultList();
  });
  if (!ran) {
    ModuleLog(1, 1, "Scelta dei destinatari non possibile: nessuna interfaccia grafica disponibile");
    return 1;
  }
  if (!chosen) {
    ModuleLog(3, 1, "Fine SelectRecipients: scelta annullata");
    return 1;
  }
  if (!HandOverRecipientList(text, list, length)) {
    ModuleLog(1, 1, "Elenco dei destinatari non allocato (%zu caratteri)", text.size() + 1);
    return 1;
  }
  ModuleLog(3, 0, "Fine SelectRecipients: elenco di %d caratteri", *length);
  return 0;
}

int PabFindRecipients(const char* names, char** list, int* length) {
  ModuleLog(3, 0, "Inizio FindRecipients");
  if (!list || !length) return 1;
  const std::string path = BookPath();
  VCardBook book;
  std::string why;
  if (LoadVCardFile(path, &book, &why) == BookRead::UNREADABLE) {
    ModuleLog(1, 1, "Rubrica %s non letta: %s", path.c_str(), why.c_str());
    return 1;
  }
  FoundRecipients found = FindRecipientsByName(book, names);
  // Their number only: the names are the caller's to report, and a long list must not flood the log.
  if (!found.missing.empty())
    ModuleLog(1, 1, "Nomi senza certificato di cifratura in rubrica: %zu", found.missing.size());
  if (!found.certificates.empty() && !HandOverRecipientList(RecipientText(found.certificates), list, length)) {
    ModuleLog(1, 1, "Elenco dei destinatari non allocato");
    return 1;
  }
  ModuleLog(3, 0, "Fine FindRecipients: %zu certificati", found.certificates.size());
  return found.missing.empty() ? 0 : 1;
}

void CloseManagementWindow() { CloseWindow(managementWindow); }

void PabFinalize() {
  if (openWindows == 0) return;
  platform::RunOnGuiThread([] {
    CloseManagementWindow();
    for (const QPointer<AddressBookDialog>& window : selectionWindows) CloseWindow(window);
  });
}

}  // namespace pab
