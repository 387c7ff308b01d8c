/*
 * Builds the PKCS#12 engine's Qt dialogs and runs each one on the GUI thread. Each entry point
 * reports success only when the dialog both ran and was completed, and file paths and passwords
 * are copied into caller buffers of a given size. Texts come from the engine's localised-text
 * file, with Italian defaults.
 */
#include "engines/p12/P12Dialogs.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <cstring>

#include "engines/common/TokenDialogParts.h"
#include "engines/frame/EngineFrame.h"
#include "engines/p12/P12Common.h"
#include "platform/DialogControls.h"
#include "platform/FileDialogs.h"
#include "platform/GuiThread.h"

namespace {

// One less than P12_PASSWORD_SIZE, leaving room for the terminator.
constexpr int PASSWORD_MAX = 255;
constexpr const char* FILE_FILTER = "file pkcs12 (*.p12 *.pfx)";

// Dialogs are parented to the window the engine frame reports as its owner.
QWidget* Owner() { return platform::WidgetFromHwnd(engine_frame::EngineOwner()); }

QString Qs(const std::string& text) { return QString::fromUtf8(text.c_str()); }

// Dialog 101.
class PasswordDialog : public QDialog {
 public:
  PasswordDialog(QWidget* parent, const std::string& caption, const std::string& prompt) : QDialog(parent) {
    setObjectName(QStringLiteral("P12PasswordDialog"));
    setWindowTitle(Qs(caption));
    RaiseWhenShown(this);
    auto* layout = new QVBoxLayout(this);
    auto* promptLabel = new QLabel(Qs(prompt), this);
    platform::SetControlId(promptLabel, IDC_P12_PROMPT);
    layout->addWidget(promptLabel);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(QStringLiteral("PIN:"), this));
    edit_ = NewSecretEdit(this, IDC_P12_PASSWORD, PASSWORD_MAX);
    row->addWidget(edit_);
    layout->addLayout(row);
    // OK with an empty field does nothing, so the dialog can only be accepted with some text.
    AddOkCancelRow(this, layout, [this] {
      if (!edit_->text().isEmpty()) accept();
    });
  }
  // Left public so callers can take the secret from it and then clear it.
  QLineEdit* edit_;
};

}  // namespace

bool ChooseP12File(const char* startFolder, char* path, int size) {
  std::string title = P12Text("SELECT_TITLE", "Seleziona il file pkcs12 da utilizzare");
  bool chosen = false;
  bool ran = platform::RunDialogOnGuiThread([&] {
    // Without a profile folder the chooser starts in the user's home, not in the folder the
    // process happened to start in (the service's is "/").
    const QString folder = startFolder && *startFolder ? QString::fromUtf8(startFolder) : QDir::homePath();
    QFileDialog dialog(Owner(), Qs(title), folder, QString::fromLatin1(FILE_FILTER));
    dialog.setObjectName(QStringLiteral("P12FileDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(QStringLiteral("p12"));
    RaiseWhenShown(&dialog);
    platform::FitFileDialog(dialog, platform::DialogPlace::ScreenCentre);
    // A cancelled dialog or an empty selection leaves path untouched.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    QByteArray chosenPath = dialog.selectedFiles().first().toUtf8();
    // The path plus its terminator must fit, so with size 1024 a 1023-byte path is accepted and a
    // 1024-byte one is refused.
    if (chosenPath.isEmpty() || chosenPath.size() >= size) return;
    memcpy(path, chosenPath.constData(), static_cast<size_t>(chosenPath.size()) + 1);
    chosen = true;
  });
  // False also when the dialog could not be run on the GUI thread.
  return ran && chosen;
}

bool AskP12Password(bool retry, char* password, int size) {
  std::string caption = P12Text("LOGIN_MESSAGE", "P12 Login");
  std::string prompt =
      retry ? P12Text("ISRETRY", "Password Errata! Riprova") : P12Text("ISLOGIN", "Inserisci la password del P12");
  bool entered = false;
  bool ran = platform::RunDialogOnGuiThread([&] {
    PasswordDialog dialog(Owner(), caption, prompt);
    entered = dialog.exec() == QDialog::Accepted;
    if (entered) TakeSecret(dialog.edit_, password, size);
    // The field is cleared whether or not the dialog was accepted, so the typed password does not
    // stay in the widget.
    dialog.edit_->clear();
  });
  return ran && entered;
}

bool AskP12PasswordChange(char* oldPassword, char* newPassword, int size) {
  bool entered = false;
  bool ran = platform::RunDialogOnGuiThread(
      [&] { entered = RunPinChangeDialog(Owner(), PinChangeTexts{}, "P12ChangeDialog", oldPassword, newPassword, size); });
  return ran && entered;
}

bool ChooseProfileFolder(QWidget* parent, std::string* folder) {
  std::string title = P12Text("ISSELECTDIR", "Seleziona la directory");
  bool chosen = false;
  bool ran = platform::RunOnGuiThread([&] {
    // The folder chooser always starts at the root, whatever parent is given.
    QFileDialog dialog(parent, Qs(title), QStringLiteral("/"));
    dialog.setObjectName(QStringLiteral("P12FolderDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    RaiseWhenShown(&dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    *folder = dialog.selectedFiles().first().toUtf8().toStdString();
    // An empty selection is still written to folder but counts as not chosen.
    chosen = !folder->empty();
  });
  return ran && chosen;
}
