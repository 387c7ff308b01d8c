#include "engines/addressbook/PabPage.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "engines/addressbook/PabControls.h"
#include "engines/addressbook/PabFunctions.h"
#include "engines/addressbook/PabSettings.h"
#include "engines/frame/EngineFrame.h"
#include "platform/GuiThread.h"

namespace pab {
namespace {

// The book opened from the page goes when the page is left, and the page can be told to open
// it with its command, as the button does.
class PageWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) {
      CloseManagementWindow();
    } else if (platform::CommandIdOf(event) == IDC_PABPAGE_OPEN_BOOK) {
      PabShowAddressBook(platform::HwndFromWidget(static_cast<QWidget*>(watched)));
      return true;
    }
    return false;
  }
};

}  // namespace

void BuildPabPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Numbered(new QCheckBox(QStringLiteral("Abilitato"), page), IDC_PABPAGE_ENABLED));
  layout->addWidget(Numbered(new QCheckBox(QStringLiteral("Usa default addressbook"), page), IDC_PABPAGE_DEFAULT_BOOK));
  auto* grid = new QGridLayout();
  int row = 0;
  auto addRow = [&](int labelId, const char* label, int editId) {
    auto* edit = Numbered(new QLineEdit(page), editId);
    edit->setMaxLength(PAB_TEXT_SETTING_SIZE - 1);
    grid->addWidget(Numbered(new QLabel(QString::fromUtf8(label), page), labelId), row, 0);
    grid->addWidget(edit, row++, 1);
  };
  addRow(IDC_PABPAGE_SERVER_LABEL, "Server", IDC_PABPAGE_SERVER);
  addRow(IDC_PABPAGE_BASE_LABEL, "Search Base", IDC_PABPAGE_BASE);
  addRow(IDC_PABPAGE_FILTER_LABEL, "Filtro", IDC_PABPAGE_FILTER);
  layout->addLayout(grid);
  auto* open = Numbered(new QPushButton(QStringLiteral("Rubrica..."), page), IDC_PABPAGE_OPEN_BOOK);
  layout->addWidget(open, 0, Qt::AlignLeft);
  layout->addStretch();

  QObject::connect(open, &QPushButton::clicked, page, [page] { PabShowAddressBook(platform::HwndFromWidget(page)); });
  // A page replaced by a reset of the sheet, or gone with it, takes its book along.
  QObject::connect(page, &QObject::destroyed, [] { CloseManagementWindow(); });
  page->installEventFilter(new PageWatch(page));
}

int ShowPabConfigSheet(HWND owner) { return engine_frame::ShowEngineSheet(owner); }

}  // namespace pab
