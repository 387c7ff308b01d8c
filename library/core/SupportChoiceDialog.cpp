/*
 * Shows a modal list of lines and returns the index of the line the user picks. SelectFromList
 * copies the items text and builds SelectFromListDialog inside platform::RunDialogOnGuiThread, so
 * the calling thread waits while the dialog runs on the GUI thread. When no GUI can be had, it
 * logs a warning and returns -1. The dialog splits items at ";" into rows. In certificate mode,
 * each row holds a pointer to the certificate at the same index, and a double click on that row
 * opens a certificate view instead of choosing it.
 */
#include "library/core/SupportChoiceDialog.h"

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <string>

#include "platform/CertificateView.h"
#include "library/core/ConfigDialog.h"
#include "library/core/LocalisedText.h"
#include "library/core/Log.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"

namespace {

const int IDC_OK = 1;
const int IDC_CANCEL = 2;

class SelectFromListDialog : public QDialog {
 public:
  SelectFromListDialog(QWidget* parent, const char* title, const char* prompt, const std::string& items, int mode,
                       STACK_OF(X509)* certs)
      : QDialog(parent) {
    setObjectName(QStringLiteral(SELECT_FROM_LIST_NAME));
    // 186 by 95 dialog units.
    resize(330, 170);
    auto* layout = new QGridLayout(this);
    auto* promptLabel = new QLabel(this);
    platform::SetControlId(promptLabel, IDC_SELECT_PROMPT);
    promptLabel->setWordWrap(true);
    list_ = new QListWidget(this);
    platform::SetControlId(list_, IDC_SELECT_LIST);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSortingEnabled(false);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    platform::SetControlId(ok, IDC_OK);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    platform::SetControlId(cancel, IDC_CANCEL);
    layout->addWidget(promptLabel, 0, 0);
    layout->addWidget(list_, 1, 0, 3, 1);
    layout->addWidget(ok, 0, 1);
    layout->addWidget(cancel, 1, 1);
    layout->setRowStretch(3, 1);
    layout->setColumnStretch(0, 1);

    GetLocalisedString(1, "BASE_CONF", "IDD_SELECTFROMLIST_", nullptr, platform::HwndFromWidget(this), 0);
    setWindowTitle(QString::fromUtf8(title ? title : ""));
    promptLabel->setText(QString::fromUtf8(prompt ? prompt : ""));

    // Each piece ended by ";" is a line; what follows the last ";" is not one.
    size_t start = 0;
    // Only pieces ended by ";" become rows: "a;b;c" gives rows "a" and "b", and "c" is dropped;
    // "a;;" gives "a" and an empty row.
    for (size_t end = items.find(';'); end != std::string::npos; start = end + 1, end = items.find(';', start)) {
      auto* item = new QListWidgetItem(QString::fromUtf8(items.substr(start, end - start).c_str()), list_);
      int line = list_->row(item);
      // The row number equals the certificate index because rows are appended in order with
      // sorting off; rows past the end of the stack get no certificate, so a double click chooses
      // them as in plain mode.
      if (mode == SELECT_LIST_CERTIFICATES && certs && line < sk_X509_num(certs))
        item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(sk_X509_value(certs, line))));
    }
    // With no rows the current row stays -1, so OK then returns -1 just as Cancel does.
    list_->setCurrentRow(0);

    // The value passed to done() becomes the result of exec() in SelectFromList.
    QObject::connect(ok, &QPushButton::clicked, this, [this] { done(list_->currentRow()); });
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { done(-1); });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { OnDoubleClick(item); });
  }

  // Escape and the window's close button are a cancel.
  void reject() override { done(-1); }

 private:
  void OnDoubleClick(QListWidgetItem* item) {
    if (!item) return;
    auto* cert = reinterpret_cast<X509*>(item->data(Qt::UserRole).value<quintptr>());
    // A row without a stored pointer reads back as null, so a double click chooses that row.
    if (!cert) {
      done(list_->row(item));
      return;
    }
    // The wait cursor is restored by the callback handed to the certificate view.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    platform::ShowCertificateView(platform::HwndFromWidget(this), cert, [] { QApplication::restoreOverrideCursor(); });
  }

  QListWidget* list_;
};

}  // namespace

int SelectFromList(HWND owner, const char* title, const char* prompt, const char* items, int mode,
                   STACK_OF(X509)* certs) {
  // The dialog works on its own copy: the caller's text stays as it was.
  const std::string copy = items ? items : "";
  int chosen = -1;
  bool shown = platform::RunDialogOnGuiThread([&] {
    SelectFromListDialog dialog(platform::WidgetFromHwnd(owner), title, prompt, copy, mode, certs);
    dialog.show();
    ForceForegroundWindow(&dialog);
    chosen = dialog.exec();
  });
  if (!shown) WriteLog(LOG_LEVEL_WARNING, 0, "Selezione da elenco: nessuna interfaccia grafica, scelta annullata");
  return shown ? chosen : -1;
}
