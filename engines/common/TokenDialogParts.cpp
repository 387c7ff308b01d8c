/*
 * Builds the modal dialog that changes a PIN or PUK, together with the pieces other token dialogs
 * share. RunPinChangeDialog creates a PinChangeDialog, whose OK button runs Check instead of
 * accepting at once. Only when the dialog is accepted does TakeSecret copy the old and new values
 * out. The edits are emptied on every path before the dialog is destroyed.
 */
#include "engines/common/TokenDialogParts.h"

#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <openssl/crypto.h>

#include "engines/common/TextUtil.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"

namespace {

constexpr int CHANGE_FIELD_MAX = 63;
constexpr int CHANGE_MIN = 4;

class RaiseOnShow : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Returning false lets the Show event carry on to the dialog. The filter only raises and
  // activates the top-level window.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      QWidget* window = static_cast<QWidget*>(watched)->window();
      window->raise();
      window->activateWindow();
    }
    return false;
  }
};

QString Qs(const std::string& text) { return QString::fromUtf8(text.c_str()); }

QLabel* NumberedLabel(QWidget* parent, const std::string& text, int id) {
  auto* label = new QLabel(Qs(text), parent);
  platform::SetControlId(label, id);
  return label;
}

class PinChangeDialog : public QDialog {
 public:
  PinChangeDialog(QWidget* parent, const PinChangeTexts& texts, const char* objectName)
      : QDialog(parent), texts_(texts) {
    setObjectName(QString::fromUtf8(objectName));
    setWindowTitle(Qs(texts.caption));
    RaiseWhenShown(this);
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    old_ = NewSecretEdit(this, IDC_PINCHANGE_OLD, CHANGE_FIELD_MAX);
    new_ = NewSecretEdit(this, IDC_PINCHANGE_NEW, CHANGE_FIELD_MAX);
    confirm_ = NewSecretEdit(this, IDC_PINCHANGE_CONFIRM, CHANGE_FIELD_MAX);
    grid->addWidget(NumberedLabel(this, texts.oldLabel, IDC_PINCHANGE_OLD_LABEL), 0, 0);
    grid->addWidget(old_, 0, 1);
    grid->addWidget(NumberedLabel(this, texts.newLabel, IDC_PINCHANGE_NEW_LABEL), 1, 0);
    grid->addWidget(new_, 1, 1);
    grid->addWidget(NumberedLabel(this, texts.confirmLabel, IDC_PINCHANGE_CONFIRM_LABEL), 2, 0);
    grid->addWidget(confirm_, 2, 1);
    layout->addLayout(grid);
    message_ = NumberedLabel(this, "", IDC_PINCHANGE_MESSAGE);
    layout->addWidget(message_);
    // OK runs Check, which decides whether the dialog is accepted. Cancel always rejects.
    AddOkCancelRow(this, layout, [this] { Check(); });
  }

  void Clear() {
    old_->clear();
    new_->clear();
    confirm_->clear();
  }

  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* confirm_;

 private:
  void Check() {
    const std::string* complaint = nullptr;
    // Lengths are counted in QString units, so a new value of "abc" is refused as too short, while
    // "abcd" passes if it matches the confirmation.
    if (old_->text().isEmpty() || new_->text().size() < CHANGE_MIN)
      complaint = &texts_.tooShort;
    else if (new_->text() != confirm_->text())
      complaint = &texts_.mismatch;
    if (!complaint) {
      accept();
      return;
    }
    message_->setText(Qs(*complaint));
    // After a complaint all three edits are emptied, so the user enters every value again.
    Clear();
  }

  PinChangeTexts texts_;
  QLabel* message_;
};

}  // namespace

QLineEdit* NewSecretEdit(QWidget* parent, int id, int maxLength) {
  auto* edit = new QLineEdit(parent);
  edit->setEchoMode(QLineEdit::Password);
  edit->setMaxLength(maxLength);
  platform::SetControlId(edit, id);
  return edit;
}

void TakeSecret(QLineEdit* edit, char* out, int size) {
  QByteArray utf8 = edit->text().toUtf8();
  Utf8ToAnsi(utf8.constData(), static_cast<int>(utf8.size()), out, size);
  // The UTF-8 copy is wiped before it is released, and the edit is emptied so its text is not
  // kept.
  OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
  edit->clear();
}

// The filter is a child of the dialog, so it is destroyed together with it.
void RaiseWhenShown(QWidget* dialog) { dialog->installEventFilter(new RaiseOnShow(dialog)); }

void AddOkCancelRow(QDialog* dialog, QBoxLayout* layout, const std::function<void()>& onOk) {
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
  auto* cancel = new QPushButton(QStringLiteral("Annulla"), dialog);
  platform::SetControlId(ok, platform::IDOK);
  platform::SetControlId(cancel, platform::IDCANCEL);
  ok->setDefault(true);
  row->addWidget(ok);
  row->addWidget(cancel);
  layout->addLayout(row);
  // The dialog is the connection's context, so onOk is disconnected when the dialog is destroyed.
  QObject::connect(ok, &QPushButton::clicked, dialog, onOk);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

bool RunPinChangeDialog(QWidget* owner, const PinChangeTexts& texts, const char* objectName, char* oldOut,
                        char* newOut, int size, const std::function<void(QWidget*)>& prepare) {
  PinChangeDialog dialog(owner, texts, objectName);
  if (prepare) prepare(&dialog);
  bool entered = dialog.exec() == QDialog::Accepted;
  // The secrets are copied out only on OK; after a cancel, oldOut and newOut are left untouched.
  if (entered) {
    TakeSecret(dialog.old_, oldOut, size);
    TakeSecret(dialog.new_, newOut, size);
  }
  dialog.Clear();
  return entered;
}
