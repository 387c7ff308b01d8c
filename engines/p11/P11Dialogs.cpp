/*
 * Builds the engine's Qt dialogs and runs each one for a waiting caller. Each public function
 * gathers its localised texts first, then builds and runs the dialog in a closure handed to the
 * GUI-thread runner, which writes the answer into locals the caller reads afterwards. Dialogs are
 * parented to the host's window through Owner and get numbered controls so that the host's string
 * resources can fill them. The caption and prompts are set after Localise, so the texts chosen
 * here override its result. ScanNotice alone is modeless: it keeps a guarded pointer to its window
 * and deletes it on the GUI thread when it is destroyed.
 */
#include "engines/p11/P11Dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "engines/common/TokenDialogParts.h"
#include "engines/frame/EngineFrame.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Config.h"
#include "platform/DialogControls.h"
#include "platform/FileDialogs.h"
#include "platform/GuiThread.h"

namespace {

// Room minus the terminator: 63.
constexpr int PIN_MAX = P11_PIN_SIZE - 1;
// The button ids double as dialog results, so done() returns the button pressed.
constexpr int NOTICE_BUTTON_1 = 1;
constexpr int NOTICE_BUTTON_2 = 2;
constexpr const char* MODULE_FILTER = "Dll pkcs11 (*.so)";

QWidget* Owner() { return platform::WidgetFromHwnd(engine_frame::EngineOwner()); }

// Texts shown as the system writes them, whose line ends are "\r\n".
QString Qs(const std::string& text) { return QString::fromUtf8(text.c_str()).remove(QLatin1Char('\r')); }

// The dialog's texts from the keys of the engine's section that begin with prefix.
void Localise(QWidget* dialog, const char* prefix) {
  // The host fills the window's controls from keys beginning with prefix; without its function the
  // texts stay as the code sets them.
  EngineData* engine = engine_frame::Engine();
  if (engine && engine->GetStringRes)
    engine->GetStringRes(1, P11_ENGINE_NAME, prefix, nullptr, platform::HwndFromWidget(dialog), 0);
}

template <typename T>
T* Numbered(T* control, int id) {
  // Gives the control the identifier that localisation addresses, and returns it for use in place.
  platform::SetControlId(control, id);
  return control;
}

// Dialog 101.
class PinDialog : public QDialog {
 public:
  PinDialog(QWidget* parent, bool withNotice) : QDialog(parent) {
    setObjectName(QStringLiteral("P11PinDialog"));
    RaiseWhenShown(this);
    auto* layout = new QVBoxLayout(this);
    prompt_ = Numbered(new QLabel(this), IDC_P11_PROMPT);
    layout->addWidget(prompt_);
    auto* row = new QHBoxLayout();
    row->addWidget(Numbered(new QLabel(QStringLiteral("PIN:"), this), IDC_P11_PIN_LABEL));
    edit_ = NewSecretEdit(this, IDC_P11_PIN, PIN_MAX);
    row->addWidget(edit_);
    layout->addLayout(row);
    // Only the confirmation carries the notice; the other variants go without its room.
    notice_ = Numbered(new QLabel(this), IDC_P11_NOTICE);
    notice_->setWordWrap(true);
    notice_->setVisible(withNotice);
    layout->addWidget(notice_);
    // OK with an empty field does nothing; the dialog stays open.
    AddOkCancelRow(this, layout, [this] {
      if (!edit_->text().isEmpty()) accept();
    });
  }
  QLabel* prompt_;
  QLabel* notice_;
  QLineEdit* edit_;
};

// Dialog 102.
class NoticeDialog : public QDialog {
 public:
  NoticeDialog(QWidget* parent, const char* objectName) : QDialog(parent) {
    setObjectName(QString::fromLatin1(objectName));
    RaiseWhenShown(this);
    auto* layout = new QVBoxLayout(this);
    text_ = Numbered(new QLabel(this), IDC_P11_NOTICE);
    text_->setWordWrap(true);
    layout->addWidget(text_);
    auto* row = new QHBoxLayout();
    row->addStretch();
    first_ = Numbered(new QPushButton(QStringLiteral("Riprova"), this), NOTICE_BUTTON_1);
    second_ = Numbered(new QPushButton(QStringLiteral("Annulla"), this), NOTICE_BUTTON_2);
    row->addWidget(first_);
    row->addWidget(second_);
    layout->addLayout(row);
    // Closing the window by other means gives neither value; callers read that as button 2.
    connect(first_, &QPushButton::clicked, this, [this] { done(NOTICE_BUTTON_1); });
    connect(second_, &QPushButton::clicked, this, [this] { done(NOTICE_BUTTON_2); });
  }
  QLabel* text_;
  QPushButton* first_;
  QPushButton* second_;
};

// Localised first, so the caption and text set after it stand.
void Prepare(NoticeDialog* dialog, const std::string& text) {
  Localise(dialog, "IDD_WAITDIALOG_");
  dialog->setWindowTitle(QStringLiteral("SmartCard check"));
  dialog->text_->setText(Qs(text));
}

}  // namespace

bool AskPin(P11AuthMode mode, bool wrong, char* pin, int size) {
  // A re-entry after the timeout, a non-repudiation confirmation, or a plain login each have their
  // own caption.
  const std::string caption = mode == AUTH_REENTRY   ? P11Text("TIMEOUT_MESSAGE", "SmartCard Login (Timeout)")
                              : mode == AUTH_CONFIRM ? P11Text("NRCONFIRM_MESSAGE", "SmartCard Conferma Firma qualificata")
                                                     : P11Text("LOGIN_MESSAGE", "SmartCard Login");
  const std::string prompt =
      wrong ? P11Text("PINERR_MESSAGE", "Pin Errato! Riprova") : P11Text("INSPIN_MESSAGE", "Inserisci il pin della smartcard");
  const std::string notice =
      mode == AUTH_CONFIRM
          ? P11Text("NR_MESSAGE",
                    "La digitazione del PIN conferma la volontà di generare la firma ai sensi dell’art.35 del D.Leg. "
                    "82/2005 (Codice dell’Amministrazione Digitale) e successive modificazioni")
          : std::string();
  bool entered = false;
  // Without a GUI the closure does not run, ran is false, and pin is left untouched.
  bool ran = platform::RunDialogOnGuiThread([&] {
    PinDialog dialog(Owner(), mode == AUTH_CONFIRM);
    Localise(&dialog, "IDD_LOGINDIALOG_");
    dialog.setWindowTitle(Qs(caption));
    dialog.prompt_->setText(Qs(prompt));
    dialog.notice_->setText(Qs(notice));
    dialog.adjustSize();
    entered = dialog.exec() == QDialog::Accepted;
    // The typed PIN goes to pin only on OK; the field is cleared either way before the dialog is
    // destroyed.
    if (entered) TakeSecret(dialog.edit_, pin, size);
    dialog.edit_->clear();
  });
  return ran && entered;
}

bool AskPinChange(int kind, char* oldValue, char* newValue, int size) {
  PinChangeTexts texts;
  // Kind 0 keeps the defaults of PinChangeTexts; kind 2 sets no new label, so its default stays.
  if (kind == 1) {
    texts.caption = P11Text("ISPUK_TITLE", "Cambio Puk");
    texts.oldLabel = P11Text("ISPUK_PUK", "Puk:");
    texts.newLabel = P11Text("ISPUK_NPUK", "Nuovo Puk:");
  } else if (kind == 2) {
    texts.caption = P11Text("ISSPIN_TITLE", "Sblocco Pin");
    texts.oldLabel = P11Text("ISPUK_PUK", "Puk:");
  }
  // The defaults serve as the fallback texts when the keys are missing.
  texts.tooShort = P11Text("ISPINLOW", texts.tooShort.c_str());
  texts.mismatch = P11Text("ISPINCONFERR", texts.mismatch.c_str());
  bool entered = false;
  bool ran = platform::RunDialogOnGuiThread([&] {
    entered = RunPinChangeDialog(Owner(), texts, "P11ChangeDialog", oldValue, newValue, size, [&](QWidget* dialog) {
      Localise(dialog, "IDD_CHGPINDIALOG_");
      // The kind's texts stand over whatever the prefix gave.
      dialog->setWindowTitle(Qs(texts.caption));
      platform::SetControlText(dialog, IDC_PINCHANGE_OLD_LABEL, texts.oldLabel);
      platform::SetControlText(dialog, IDC_PINCHANGE_NEW_LABEL, texts.newLabel);
    });
  });
  return ran && entered;
}

int ShowSmartCardNotice(const std::string& text, int mode) {
  const std::string select = mode == 3 ? P11Text("ISSELECT", "Seleziona") : std::string();
  // Starts as 2, so a run without a GUI or a dialog closed otherwise answers 2.
  int answer = NOTICE_BUTTON_2;
  platform::RunDialogOnGuiThread([&] {
    NoticeDialog dialog(Owner(), "P11NoticeDialog");
    Prepare(&dialog, text);
    if (mode == 3) dialog.first_->setText(Qs(select));
    // Mode 0 shows no button, 1 only button 2, 2 and 3 both.
    dialog.first_->setVisible(mode > 1);
    dialog.second_->setVisible(mode > 0);
    int result = dialog.exec();
    answer = result == NOTICE_BUTTON_1 ? NOTICE_BUTTON_1 : NOTICE_BUTTON_2;
  });
  return answer;
}

struct ScanNotice::Window {
  QPointer<QDialog> dialog;
};

ScanNotice::ScanNotice(const std::string& text) : window_(std::make_unique<Window>()) {
  platform::RunOnGuiThread([&] {
    // Heap-made and modeless, with the host's window as Qt parent; the QPointer turns null if the
    // dialog is deleted another way, which the destructor checks.
    auto* dialog = new NoticeDialog(Owner(), "P11ScanDialog");
    Prepare(dialog, text);
    dialog->first_->hide();
    dialog->second_->hide();
    dialog->setModal(false);
    dialog->show();
    window_->dialog = dialog;
  });
}

ScanNotice::~ScanNotice() {
  // Deleted on the GUI thread, where it was made.
  if (window_->dialog) platform::RunOnGuiThread([&] { delete window_->dialog.data(); });
}

int ChooseFromList(const std::string& caption, const std::string& label, const std::vector<std::string>& names) {
  int chosen = -1;
  platform::RunDialogOnGuiThread([&] {
    QDialog dialog(Owner());
    dialog.setObjectName(QStringLiteral("P11ListDialog"));
    dialog.setWindowTitle(Qs(caption));
    RaiseWhenShown(&dialog);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(Numbered(new QLabel(Qs(label), &dialog), IDC_P11_LIST_LABEL));
    auto* list = Numbered(new QListWidget(&dialog), IDC_P11_LIST);
    for (const std::string& name : names) list->addItem(Qs(name));
    // Preselected so OK without a click gives position 0.
    if (!names.empty()) list->setCurrentRow(0);
    layout->addWidget(list);
    AddOkCancelRow(&dialog, layout, [&dialog] { dialog.accept(); });
    // currentRow is -1 when nothing is selected, e.g. for an empty list.
    if (dialog.exec() == QDialog::Accepted) chosen = list->currentRow();
  });
  return chosen;
}

std::string ChoosePkcs11Module() {
  const std::string title = P11Text("SELECT_TITLE", "Seleziona la dll da utilizzare con la smartcard inserita");
  const std::string folder = SystemLibraryFolder();
  std::string chosen;
  platform::RunDialogOnGuiThread([&] {
    QFileDialog dialog(Owner(), Qs(title), QString::fromStdString(folder), QString::fromLatin1(MODULE_FILTER));
    dialog.setObjectName(QStringLiteral("P11ModuleDialog"));
    // Qt's own dialog, so it is a widget that FitFileDialog can size and place.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Only an existing file can be accepted; the first selected path is returned.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(QStringLiteral("so"));
    RaiseWhenShown(&dialog);
    platform::FitFileDialog(dialog, platform::DialogPlace::ScreenCentre);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      chosen = dialog.selectedFiles().first().toStdString();
  });
  return chosen;
}
