/*
 * Builds and runs the configuration dialog: a list of groups on the left and, in a frame on the
 * right, the property sheet of the selected group. BuildConfigGroups fills a shared table with the
 * library's three pages and a page for each loaded engine, under category headings. Headings have
 * no pages and cannot stay selected. Each PropertySheet shows its group's pages as tabs. It asks
 * the current page to apply before the group is left or the dialog closes. ShowBaseConfiguration
 * runs the dialog on the GUI thread; when it ends with OK, Cancel or Exit, it saves the
 * configuration and reloads engine settings.
 */
#include "library/core/ConfigDialog.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "library/core/BasePages.h"
#include "library/core/ConfigDb.h"
#include "library/core/EngineHost.h"
#include "library/core/LocalisedText.h"
#include "library/core/Log.h"
#include "library/core/UpdateHandOff.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"

namespace {

// IDC_EXIT equals the command reject sends, so the Exit button, Escape and closing the window all
// take the same path.
const int IDC_GROUP_LIST = 1002;
const int IDC_SHEET_FRAME = 1001;
const int IDC_EXIT = 2;

// Shared by the dialog, its sheets and callers of ConfigGroups; rebuilt each time the dialog
// opens.
ConfigGroupTable table;

// Headings of the engine categories 1 to 9, in the order the list shows them.
const char* const CATEGORY_HEADINGS[] = {
    "PSE Plugins",          "Crl Plugins",          "Time Stamp Service Plugins",
    "Certificate Verification Plugins", "Secure Erase Plugins", "Address Book Plugins",
    "Certificate Request Plugins",      "XML Signature Plugins", "PDF Signature Plugins",
};

// A group with a page is a selectable line, indented four spaces; without one it is a heading.
// Returns false once CONFIG_MAX_GROUPS groups exist, leaving the table unchanged.
bool AddGroup(const char* caption, const EnginePropertyPage* page) {
  if (table.count >= CONFIG_MAX_GROUPS) return false;
  ConfigGroup& g = table.groups[table.count++];
  memset(&g, 0, sizeof g);
  if (page) {
    snprintf(g.caption, sizeof g.caption, "    %s", caption);
    g.pageCount = 1;
    g.pages[0] = *page;
  } else {
    snprintf(g.caption, sizeof g.caption, "%s", caption);
  }
  return true;
}

// The sheet of one group: the group's pages as tabs, with "Applica" and "Annulla" below.
class PropertySheet : public QWidget {
 public:
  // Every page is created up front; Apply starts disabled until a page marks itself modified.
  PropertySheet(const ConfigGroup& group, QWidget* parent) : QWidget(parent), group_(group) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);
    for (int i = 0; i < group_.pageCount; ++i) tabs_->addTab(CreatePage(i), QString::fromUtf8(Title(i)));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    apply_ = new QPushButton(LocalText("APPLY_BUTTON", "Applica"), this);
    cancel_ = new QPushButton(LocalText("CANCEL_BUTTON", "Annulla"), this);
    apply_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    buttons->addWidget(apply_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    QObject::connect(apply_, &QPushButton::clicked, this, [this] { Apply(); });
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { Cancel(); });
    apply_->setEnabled(false);
  }

  // Asks the current page to apply; false when it refuses to be left.
  bool Apply() {
    int i = tabs_->currentIndex();
    // A page without Apply, or a sheet without tabs, never holds the user back.
    if (i < 0 || !group_.pages[i].Apply) return true;
    if (!group_.pages[i].Apply(tabs_->widget(i))) return false;
    // After applying there is nothing to cancel, so that button only closes.
    cancel_->setText(QStringLiteral("Chiudi"));  // nothing left to cancel
    apply_->setEnabled(false);
    return true;
  }

 protected:
  // A page says that it holds changes to apply by marking its window modified.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the current page's modified mark updates Apply; the filter never consumes an event.
    if (event->type() == QEvent::ModifiedChange && watched == tabs_->currentWidget())
      apply_->setEnabled(tabs_->currentWidget()->isWindowModified());
    return false;
  }

 private:
  static QString LocalText(const char* key, const char* def) {
    char text[256];
    GetLocalisedString(0, "PROP_PAGES", key, def, text, sizeof text);
    return QString::fromUtf8(text);
  }

  const char* Title(int i) const { return group_.pages[i].title ? group_.pages[i].title : ""; }

  QWidget* CreatePage(int i) {
    // A page whose Create is missing or returns null is shown as an empty widget, so tab indexes
    // stay in step with the group's pages.
    QWidget* page = group_.pages[i].Create ? group_.pages[i].Create(tabs_) : nullptr;
    if (!page) page = new QWidget(tabs_);
    page->installEventFilter(this);
    return page;
  }

  // The current page shows its stored settings again: a fresh page is filled from them.
  void Cancel() {
    // Replacing the page widget discards its edits; the new page goes in at the same index and is
    // made current again.
    int i = tabs_->currentIndex();
    if (i < 0) return;
    QWidget* old = tabs_->widget(i);
    tabs_->removeTab(i);
    delete old;
    tabs_->insertTab(i, CreatePage(i), QString::fromUtf8(Title(i)));
    tabs_->setCurrentIndex(i);
    apply_->setEnabled(false);
  }

  ConfigGroup group_;
  QTabWidget* tabs_;
  QPushButton* apply_;
  QPushButton* cancel_;
};

class ConfigDialog : public QDialog {
 public:
  ConfigDialog(QWidget* parent, HWND owner) : QDialog(parent), owner_(owner) {
    setObjectName(QStringLiteral("ConfigurationDialog"));
    setWindowTitle(QStringLiteral("Configurazione"));
    resize(720, 440);
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout();
    list_ = new QListWidget(this);
    platform::SetControlId(list_, IDC_GROUP_LIST);
    list_->setMaximumWidth(220);
    exit_ = new QPushButton(QStringLiteral("Esci"), this);
    platform::SetControlId(exit_, IDC_EXIT);
    left->addWidget(list_);
    left->addWidget(exit_);
    frame_ = new QFrame(this);
    platform::SetControlId(frame_, IDC_SHEET_FRAME);
    frame_->setFrameShape(QFrame::StyledPanel);
    frame_->setMinimumSize(460, 380);
    auto* frameLayout = new QVBoxLayout(frame_);
    frameLayout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(left);
    layout->addWidget(frame_, 1);

    GetLocalisedString(1, "BASE_CONF", "IDD_DLGBASEPROP_", nullptr, platform::HwndFromWidget(this), 0);
    for (int i = 0; i < table.count; ++i) list_->addItem(QString::fromUtf8(table.groups[i].caption));
    {
      QSignalBlocker quiet(list_);
      // Row 1, the first page after the "Base Configuration" heading, is chosen with signals
      // blocked, so OnSelect does not run and the sheet is opened directly below.
      list_->setCurrentRow(1);
    }
    table.current = 1;
    OpenCurrentSheet();
    QObject::connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { OnSelect(row); });
    QObject::connect(exit_, &QPushButton::clicked, this, [this] { OnCommand(IDC_EXIT); });
  }

  // Clears the table's sheet pointer so that no caller reaches a destroyed sheet.
  ~ConfigDialog() override { table.sheet = nullptr; }

  void OnCommand(int command) {
    // Closing for an update skips apply: the sheet is dropped, the owner is told, and the dialog
    // ends with that command, which ShowBaseConfiguration does not save on.
    if (command == ID_CLOSE_FOR_UPDATE) {
      CloseSheet();
      if (owner_) platform::PostCommand(owner_, ID_CLOSE_FOR_UPDATE);
      done(ID_CLOSE_FOR_UPDATE);
      return;
    }
    // Only 1 and 2 close the dialog; Exit is disabled while the page applies and re-enabled when
    // the page refuses.
    if (command != 1 && command != 2) return;
    exit_->setEnabled(false);
    if (HasPage(table.current) && sheet_ && !sheet_->Apply()) {
      exit_->setEnabled(true);
      return;
    }
    CloseSheet();
    done(command);
  }

  void accept() override { OnCommand(1); }
  void reject() override { OnCommand(2); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The window's close button goes through the same apply check instead of closing at once.
    event->ignore();
    OnCommand(2);
  }

 private:
  static bool HasPage(int group) { return group >= 0 && group < table.count && table.groups[group].pageCount > 0; }

  void OnSelect(int row) {
    if (row < 0 || row >= table.count) return;
    // Selecting a heading moves on to the next row, which fires OnSelect again; a heading on the
    // last row quietly returns to the current group.
    if (!HasPage(row)) {
      // A heading is no place to stay: move on to the line after it.
      if (row + 1 < table.count) {
        list_->setCurrentRow(row + 1);
      } else {
        QSignalBlocker quiet(list_);
        list_->setCurrentRow(table.current);
      }
      return;
    }
    if (row == table.current) return;
    // When the page refuses, the list goes back to the current group without another OnSelect.
    if (sheet_ && !sheet_->Apply()) {
      QSignalBlocker quiet(list_);
      list_->setCurrentRow(table.current);
      return;
    }
    CloseSheet();
    table.current = row;
    OpenCurrentSheet();
  }

  void OpenCurrentSheet() {
    if (!HasPage(table.current)) {
      setFocus();
      return;
    }
    const EnginePropertyPage& page = table.groups[table.current].pages[0];
    setWindowTitle(QString::fromUtf8(page.title ? page.title : ""));
    // The cast holds since ShowGroupSheet creates a PropertySheet.
    sheet_ = static_cast<PropertySheet*>(ShowGroupSheet(table.current, this));
    sheet_->show();
    sheet_->setFocus();
  }

  void CloseSheet() {
    // QPointer gives null once the sheet is destroyed, and deleting null does nothing.
    delete sheet_.data();
    table.sheet = nullptr;
  }

  HWND owner_;
  QListWidget* list_;
  QPushButton* exit_;
  QFrame* frame_;
  QPointer<PropertySheet> sheet_;
};

}  // namespace

ConfigGroupTable* ConfigGroups() { return &table; }

// Row 0 is the "Base Configuration" heading and rows 1 to 3 hold the library's pages; engine
// groups follow category by category, so each engine appears once.
void BuildConfigGroups() {
  table.count = 0;
  table.current = 0;
  table.sheet = nullptr;
  AddGroup("Base Configuration", nullptr);
  AddGroup(GetBaseParametersPage()->title, GetBaseParametersPage());
  AddGroup(GetAdminPage()->title, GetAdminPage());
  AddGroup(GetKdlPage()->title, GetKdlPage());
  // Every loaded engine has its page, enabled or not, under the heading of its category.
  for (int category = 1; category <= 9; ++category) {
    bool headed = false;
    for (int i = 0; i < EngineCount(); ++i) {
      EngineData* engine = FindEngine(nullptr, -1, i);
      if (!engine || engine->category != category || !engine->GetPropertyPage) continue;
      const EnginePropertyPage* page = engine->GetPropertyPage();
      if (!page) continue;
      // A category gets its heading only when one of its engines has a page; once the table is
      // full, building stops there.
      if (!headed && !AddGroup(CATEGORY_HEADINGS[category - 1], nullptr)) return;
      headed = true;
      if (!AddGroup(page->title ? page->title : engine->name, page)) return;
    }
  }
}

// The sheet is created hidden inside the dialog's frame and recorded in the table; the caller
// shows it. group must be a valid index.
QWidget* ShowGroupSheet(int group, QWidget* dialog) {
  QWidget* frame = platform::FindControl(dialog, IDC_SHEET_FRAME);
  auto* sheet = new PropertySheet(table.groups[group], frame);
  sheet->hide();  // arranged before it is shown
  frame->layout()->addWidget(sheet);
  table.sheet = sheet;
  return sheet;
}

int ShowBaseConfiguration(HWND owner) {
  static std::atomic<bool> open{false};
  // A second call while the dialog is open returns 0 at once instead of opening another.
  if (open.exchange(true)) return 0;
  BuildConfigGroups();
  int result = 0;
  // The calling thread waits for the dialog; without a GUI, result stays 0 and nothing is saved.
  bool shown = platform::RunOnGuiThread([&] {
    ConfigDialog dialog(platform::WidgetFromHwnd(owner), owner);
    dialog.show();
    ForceForegroundWindow(&dialog);
    result = dialog.exec();
  });
  if (!shown) WriteLog(LOG_LEVEL_WARNING, 0, "Configurazione: nessuna interfaccia grafica disponibile");
  // Cancel saves too: pages apply their own changes, and the dialog only closes once the current
  // page has accepted.
  if (result == 1 || result == 2) {
    ConfigDbSaveDefault();
    ReloadEngineSettings();
  }
  open = false;
  return result;
}

bool PostConfigDialogCommand(QWidget* widget, int command) {
  // The command is queued to the dialog that holds widget; QPointer drops it if the dialog is gone
  // before it runs. False when widget is not inside a configuration dialog.
  auto* dialog = widget ? dynamic_cast<ConfigDialog*>(widget->window()) : nullptr;
  if (!dialog) return false;
  QPointer<ConfigDialog> target(dialog);
  QMetaObject::invokeMethod(
      dialog, [target, command] { if (target) target->OnCommand(command); }, Qt::QueuedConnection);
  return true;
}

void ForceForegroundWindow(QWidget* window) {
  if (!window) return;
  window->raise();
  window->activateWindow();
}
