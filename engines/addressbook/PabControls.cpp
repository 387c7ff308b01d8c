/*
 * Builds the OK and Cancel button row the engine's dialogs share, numbering both buttons so tests
 * and code reach them as IDOK and IDCANCEL.
 */
#include "engines/addressbook/PabControls.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include "platform/MessageBox.h"

namespace pab {

QDialogButtonBox* OkCancelButtons(QDialog* dialog, const char* cancelText) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
  // Both captions are set explicitly instead of using the toolkit's defaults; cancelText is read
  // as UTF-8.
  ok->setText(QStringLiteral("OK"));
  cancel->setText(QString::fromUtf8(cancelText));
  platform::SetControlId(ok, platform::IDOK);
  platform::SetControlId(cancel, platform::IDCANCEL);
  // Only Cancel is wired here; the dialog that uses the box must connect accepted itself.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

}  // namespace pab
