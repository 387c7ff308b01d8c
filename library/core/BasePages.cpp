/*
 * Builds three settings pages as Qt widgets over the BaseConfig records: base parameters,
 * administrative functions and KDL parameters. It also provides the file chooser behind the
 * library's SaveFileDialog. Each page fills its controls from its record, marks itself modified
 * when the user edits, and when left either reads the controls back into the record and saves it,
 * or refills them from the record. The Get...Page functions return records that pair a page title
 * with a creator and with ApplyConfigPage. SaveFileDialog runs the installed chooser, or the Qt
 * dialog, on the GUI thread and adds the filter's extension to a bare name.
 */
#include "library/core/BasePages.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "engines/common/TextUtil.h"
#include "library/core/BaseConfig.h"
#include "library/core/ConfigDb.h"
#include "library/core/ConfigDialog.h"
#include "library/core/LocalisedText.h"
#include "library/core/UpdateHandOff.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/FileDialogs.h"

using namespace platform;

namespace {

const char* const LOG_FILTER = "LogFile (*.log);;All (*.*)";
const char* const CFG_FILTER = "CfgFile (*.cfg);;All (*.*)";
const char* const READ_ERROR = "Errore in lettura file|Security Client";
const char* const WRITE_ERROR = "Errore in scrittura file|Security Client";
const char* const DONE = "Operazione effettuata con successo|Security Client";
const char* const CLOSE_FOR_UPDATE =
    "L'applicazione verra' chiusa per consentire l'attivazione del software. Proseguo?|KDL Security Client";
const char* const APPLY_CHANGES = "Applicare le modifiche effettuate?|Configurazione modificata!";

// A message box from the localised texts; the button pressed.
int Ask(QWidget* owner, const char* section, const char* key, const char* defaultText, unsigned flags) {
  // With 2 as its first argument, GetLocalisedString shows a box, and its pointer-sized result
  // carries the button pressed, which is cast back to int here.
  return static_cast<int>(reinterpret_cast<intptr_t>(
      GetLocalisedString(2, section, key, defaultText, HwndFromWidget(owner), static_cast<int>(flags))));
}

std::string BaseText(const char* key, const char* defaultText) {
  char text[256];
  GetLocalisedString(0, "BASE_CONF", key, defaultText, text, sizeof text);
  // The text is cut to 255 bytes plus the terminating zero.
  return text;
}

// Copies an edit's text into a record field, cut to its size without splitting a character.
void ReadEdit(const QLineEdit* edit, char* field, int size) {
  QByteArray text = edit->text().toUtf8();
  Utf8ToAnsi(text.constData(), static_cast<int>(text.size()), field, size);
  // Zeroes the UTF-8 copy once it has been converted, since the edit may hold the proxy password.
  text.fill(0);
}

std::string EditText(const QLineEdit* edit) { return edit->text().toStdString(); }

template <typename W>
W* WithId(W* control, int id) {
  SetControlId(control, id);
  return control;
}

QLineEdit* NewEdit(QWidget* parent, int id, int size) {
  auto* edit = WithId(new QLineEdit(parent), id);
  // Keeps one byte of the field for the terminating zero; for example, a 64-byte ProxyPassword
  // allows 63 characters. The limit counts characters, not bytes, so ReadEdit still cuts longer
  // UTF-8.
  edit->setMaxLength(size - 1);
  return edit;
}

QPushButton* NewButton(QWidget* parent, int id, const char* text) {
  auto* button = WithId(new QPushButton(QString::fromUtf8(text), parent), id);
  // Stops the button from becoming the dialog's default when it gets focus, so Enter in an edit
  // does not press it.
  button->setAutoDefault(false);
  return button;
}

QCheckBox* NewCheck(QWidget* parent, int id, const char* text) {
  return WithId(new QCheckBox(QString::fromUtf8(text), parent), id);
}

QLabel* NewLabel(QWidget* parent, const char* text) { return new QLabel(QString::fromUtf8(text), parent); }

// The download blocks the page; the cursor says so.
struct WaitCursor {
  // Scoped, so the cursor is restored on every exit from the block, including the early return
  // after a failed download.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// What the three pages share: texts from the localised file, the changed flag, and the
// question asked when a changed page is left.
class ConfigPage : public QWidget {
 public:
  ConfigPage(QWidget* parent, int templateId, const char* prefix) : QWidget(parent), prefix_(prefix) {
    setObjectName(QStringLiteral("Page%1").arg(templateId));
  }

  // Leaving the page, which the sheet's apply also asks for; 0 keeps the user on the page.
  int Leave() {
    // AdminPage clears asksOnLeave_, so it leaves without a question. Yes writes the controls to
    // the record and the database; No refills them from the record; Cancel, or closing the box,
    // returns 0 and keeps the page marked as modified.
    if (isWindowModified() && asksOnLeave_) {
      int answer = Ask(this, "PROP_PAGES", "TEXT_1", APPLY_CHANGES, MB_YESNOCANCEL | MB_ICONQUESTION);
      if (answer == IDYES)
        Read();
      else if (answer == IDNO)
        Refill();
      else
        return 0;
    }
    setWindowModified(false);
    return 1;
  }

 protected:
  // Once the controls are built.
  void Open() {
    GetLocalisedString(1, "BASE_CONF", prefix_, nullptr, HwndFromWidget(this), 0);
    // Refill runs under filling_, so the texts set here do not mark the page; the clear below then
    // starts it unmodified.
    Refill();
    ForceForegroundWindow(window());
    setFocus();
    setWindowModified(false);
  }

  void Refill() {
    // Setting a control's value emits the same signals as a user edit, and this flag keeps those
    // from counting as changes.
    filling_ = true;
    Fill();
    filling_ = false;
  }

  virtual void Fill() {}
  virtual void Read() {}

  // Every editable control that a page watches routes its change signal to OnEdit, which is what
  // the leave question relies on.
  void Watch(QLineEdit* edit) { connect(edit, &QLineEdit::textChanged, this, [this] { OnEdit(); }); }
  void Watch(QCheckBox* check) { connect(check, &QCheckBox::toggled, this, [this] { OnEdit(); }); }
  void Watch(QComboBox* list) {
    connect(list, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { OnEdit(); });
  }

  bool asksOnLeave_ = true;

 private:
  // The modified mark is the page's changed flag; the sheet watches it too.
  void OnEdit() {
    if (!filling_) setWindowModified(true);
  }

  const char* prefix_;
  bool filling_ = false;
};

class BasePage : public ConfigPage {
 public:
  explicit BasePage(QWidget* parent) : ConfigPage(parent, IDD_BASEPAGE1, "IDD_BASEPAGE1_") {
    BaseConfig* rec = GetBaseConfig();
    auto* grid = new QGridLayout(this);
    auto* logBox = new QGroupBox(QStringLiteral("Log"), this);
    auto* logGrid = new QGridLayout(logBox);
    // The combo's indices 0 to 4 are the LogLevel values themselves, in the order of the names
    // added below.
    level_ = WithId(new QComboBox(logBox), IDC_LOG_LEVEL);
    for (const char* name : {"Nessun Log", "Errors", "Warnings", "Info", "Debug"}) level_->addItem(name);
    logFile_ = NewEdit(logBox, IDC_LOG_FILE, sizeof rec->LogFile);
    browse_ = NewButton(logBox, IDC_LOG_FILE_BROWSE, "...");
    logGrid->addWidget(NewLabel(logBox, "Level"), 0, 0);
    logGrid->addWidget(level_, 0, 1);
    logGrid->addWidget(NewLabel(logBox, "File"), 1, 0);
    logGrid->addWidget(logFile_, 1, 1);
    logGrid->addWidget(browse_, 1, 2);
    grid->addWidget(logBox, 0, 0, 1, 3);

    timeout_ = NewEdit(this, IDC_LOGIN_TIMEOUT, sizeof rec->LoginTimeout);
    // Digits only, empty allowed; the validator checks typing, not the setText done by Fill.
    timeout_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), timeout_));
    grid->addWidget(NewLabel(this, "Login Timeout (sec.)"), 1, 0);
    grid->addWidget(timeout_, 1, 1);
    cadesSign_ = NewCheck(this, IDC_CADES_SIGN, "Cades Sign");
    cadesVerify_ = NewCheck(this, IDC_CADES_VERIFY, "Verify");
    grid->addWidget(cadesSign_, 2, 0);
    grid->addWidget(cadesVerify_, 2, 1);

    updServer_ = NewEdit(this, IDC_UPD_SERVER, sizeof rec->UpdServer);
    updGo_ = NewButton(this, IDC_UPD_SERVER_GO, "Aggiorna");
    grid->addWidget(NewLabel(this, "Update Server"), 3, 0);
    grid->addWidget(updServer_, 3, 1);
    grid->addWidget(updGo_, 3, 2);
    updConfig_ = NewEdit(this, IDC_UPD_CONFIG, sizeof rec->UpdConfig);
    deployGo_ = NewButton(this, IDC_UPD_CONFIG_GO, "Aggiorna");
    grid->addWidget(NewLabel(this, "Deploy configuration data"), 4, 0);
    grid->addWidget(updConfig_, 4, 1);
    grid->addWidget(deployGo_, 4, 2);

    proxyUser_ = NewEdit(this, IDC_PROXY_USER, sizeof rec->ProxyUser);
    proxyPassword_ = NewEdit(this, IDC_PROXY_PASSWORD, sizeof rec->ProxyPassword);
    proxyPassword_->setEchoMode(QLineEdit::Password);
    grid->addWidget(NewLabel(this, "Proxy User"), 5, 0);
    grid->addWidget(proxyUser_, 5, 1);
    grid->addWidget(NewLabel(this, "Password"), 6, 0);
    grid->addWidget(proxyPassword_, 6, 1);
    grid->setRowStretch(7, 1);

    for (QLineEdit* e : {logFile_, timeout_, updServer_, updConfig_, proxyUser_, proxyPassword_}) Watch(e);
    Watch(level_);
    Watch(cadesSign_);
    Watch(cadesVerify_);
    // "Aggiorna" for the update server is usable only while an address is typed; Fill sets the
    // same state after refilling.
    connect(updServer_, &QLineEdit::textChanged, this, [this] { updGo_->setEnabled(!updServer_->text().isEmpty()); });
    connect(browse_, &QPushButton::clicked, this, [this] { ChooseLogFile(); });
    connect(updGo_, &QPushButton::clicked, this, [this] { HandOffToUpdate(); });
    connect(deployGo_, &QPushButton::clicked, this, [this] { DeployConfiguration(); });
    Open();
  }

 private:
  void Fill() override {
    const BaseConfig* rec = GetBaseConfig();
    logFile_->setText(QString::fromUtf8(rec->LogFile));
    // Shows an out-of-range level as index 0; for example, a stored 7 shows "Nessun Log", and
    // applying the page then stores 0.
    level_->setCurrentIndex(rec->LogLevel >= 0 && rec->LogLevel <= 4 ? rec->LogLevel : 0);
    timeout_->setText(QString::fromUtf8(rec->LoginTimeout));
    updServer_->setText(QString::fromUtf8(rec->UpdServer));
    updConfig_->setText(QString::fromUtf8(rec->UpdConfig));
    proxyUser_->setText(QString::fromUtf8(rec->ProxyUser));
    proxyPassword_->setText(QString::fromUtf8(rec->ProxyPassword));
    cadesSign_->setChecked(rec->CadesSign != 0);
    cadesVerify_->setChecked(rec->CadesVerify != 0);
    updGo_->setEnabled(!updServer_->text().isEmpty());
    // The locked flag of each key, from ReadText and ReadNumber, disables its control so the user
    // cannot change a value the database locks.
    logFile_->setEnabled(!rec->LogFileLocked);
    browse_->setEnabled(!rec->LogFileLocked);
    level_->setEnabled(!rec->LogLevelLocked);
    timeout_->setEnabled(!rec->LoginTimeoutLocked);
    updServer_->setEnabled(!rec->UpdServerLocked);
    updConfig_->setEnabled(!rec->UpdConfigLocked);
    proxyUser_->setEnabled(!rec->ProxyUserLocked);
    proxyPassword_->setEnabled(!rec->ProxyPasswordLocked);
    cadesSign_->setEnabled(!rec->CadesSignLocked);
    cadesVerify_->setEnabled(!rec->CadesVerifyLocked);
  }

  // Every text field is overwritten from its edit, then SaveBaseConfig writes the whole record and
  // resets the log.
  void Read() override {
    BaseConfig* rec = GetBaseConfig();
    ReadEdit(logFile_, rec->LogFile, sizeof rec->LogFile);
    ReadEdit(proxyUser_, rec->ProxyUser, sizeof rec->ProxyUser);
    ReadEdit(proxyPassword_, rec->ProxyPassword, sizeof rec->ProxyPassword);
    ReadEdit(updServer_, rec->UpdServer, sizeof rec->UpdServer);
    ReadEdit(updConfig_, rec->UpdConfig, sizeof rec->UpdConfig);
    ReadEdit(timeout_, rec->LoginTimeout, sizeof rec->LoginTimeout);
    // currentIndex is -1 when nothing is selected, and that is stored as 0.
    rec->LogLevel = level_->currentIndex() < 0 ? 0 : level_->currentIndex();
    rec->CadesSign = cadesSign_->isChecked() ? 1 : 0;
    rec->CadesVerify = cadesVerify_->isChecked() ? 1 : 0;
    SaveBaseConfig();
  }

  void ChooseLogFile() {
    BaseConfig* rec = GetBaseConfig();
    // Sized like the record field, so SaveFileDialog cuts the chosen path to what LogFile can
    // hold.
    char path[sizeof rec->LogFile] = "";
    std::string title = BaseText("SELECT_TITLE1", "Seleziona il file da utilizzare per il log");
    // Into the record only when a file was chosen: a cancelled choice keeps the log where it is.
    if (!SaveFileDialog(HwndFromWidget(this), path, sizeof path, LOG_FILTER, title.c_str())) return;
    snprintf(rec->LogFile, sizeof rec->LogFile, "%s", path);
    // The record holds the new path at once. Setting the edit marks the page modified, and the
    // database gets the path when the page is applied.
    logFile_->setText(QString::fromUtf8(rec->LogFile));
  }

  void HandOffToUpdate() {
    std::string answer;
    {
      WaitCursor wait;
      // Uses the record's server, not the edit's, so an address that was typed but not applied is
      // not the one asked.
      answer = ObtainUpdateAnswer(GetBaseConfig()->UpdServer);
    }
    // An empty answer ends the action with no message.
    if (answer.empty()) return;
    if (Ask(this, "BASE_CONF", "MESS_BOX_2", CLOSE_FOR_UPDATE, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    // Without the init file the update program has nothing to do; the application closes
    // all the same, as the user was told.
    if (WriteUpdateInitFile(answer)) StartUpdateProgram();
    PostConfigDialogCommand(this, ID_CLOSE_FOR_UPDATE);
  }

  // Unlike HandOffToUpdate, this first copies the typed address into the record, so the edit's
  // value is what gets downloaded.
  void DeployConfiguration() {
    BaseConfig* rec = GetBaseConfig();
    ReadEdit(updConfig_, rec->UpdConfig, sizeof rec->UpdConfig);
    std::string file;
    {
      WaitCursor wait;
      if (!DownloadConfiguration(rec->UpdConfig, &file)) return;
    }
    ConfigDb deployed;
    ConfigDbClear(&deployed);
    ConfigDbSetLoadPath(&deployed, file.c_str(), 0);
    int loadFailed = ConfigDbLoad(&deployed);
    // The downloaded file is deleted whether or not it loaded.
    unlink(file.c_str());
    if (loadFailed) {
      Ask(this, "BASE_CONF", "MESS_BOX_1", READ_ERROR, MB_OK | MB_ICONERROR);
      ConfigDbFree(&deployed);
      return;
    }
    // Where the library's own database is saved; with the registry as its target there is no
    // file, and nothing is written.
    char target[sizeof deployed.savePath] = "";
    ConfigDbGetSavePath(nullptr, target, nullptr);
    // The deployed settings are written over the library's own database file; the question to
    // close follows only when the write succeeds.
    if (ConfigDbSave(&deployed, target, 0, 0) != 0) {
      Ask(this, "BASE_CONF", "MESS_BOX_3", WRITE_ERROR, MB_OK | MB_ICONERROR);
    } else if (Ask(this, "BASE_CONF", "MESS_BOX_2", CLOSE_FOR_UPDATE, MB_YESNO | MB_ICONQUESTION) == IDYES) {
      PostConfigDialogCommand(this, ID_CLOSE_FOR_UPDATE);
    }
    ConfigDbFree(&deployed);
  }

  QComboBox* level_;
  QLineEdit *logFile_, *timeout_, *updServer_, *updConfig_, *proxyUser_, *proxyPassword_;
  QPushButton *browse_, *updGo_, *deployGo_;
  QCheckBox *cadesSign_, *cadesVerify_;
};

class AdminPage : public ConfigPage {
 public:
  explicit AdminPage(QWidget* parent) : ConfigPage(parent, IDD_BASEPAGE2, "IDD_BASEPAGE2_") {
    // This page's edits are only paths for its buttons and back no record, so leaving it never
    // asks.
    asksOnLeave_ = false;
    // Matches the 1024-byte path buffer in Choose.
    const int size = 1024;
    auto* layout = new QVBoxLayout(this);
    auto* saveBox = new QGroupBox(QStringLiteral("Save Plain Text Config File"), this);
    auto* saveGrid = new QGridLayout(saveBox);
    plainFile_ = NewEdit(saveBox, IDC_PLAIN_SAVE_FILE, size);
    auto* browsePlain = NewButton(saveBox, IDC_PLAIN_SAVE_BROWSE, "...");
    auto* save = NewButton(saveBox, IDC_PLAIN_SAVE, "Save");
    saveGrid->addWidget(NewLabel(saveBox, "File"), 0, 0);
    saveGrid->addWidget(plainFile_, 0, 1);
    saveGrid->addWidget(browsePlain, 0, 2);
    saveGrid->addWidget(save, 1, 2);
    layout->addWidget(saveBox);

    auto* genBox = new QGroupBox(QStringLiteral("Generate Encrypted Config File"), this);
    auto* genGrid = new QGridLayout(genBox);
    source_ = NewEdit(genBox, IDC_GEN_PLAIN_FILE, size);
    auto* browseSource = NewButton(genBox, IDC_GEN_PLAIN_BROWSE, "...");
    target_ = NewEdit(genBox, IDC_GEN_CIPHER_FILE, size);
    auto* browseTarget = NewButton(genBox, IDC_GEN_CIPHER_BROWSE, "...");
    auto* generate = NewButton(genBox, IDC_GENERATE, "Generate");
    genGrid->addWidget(NewLabel(genBox, "Plain Text "), 0, 0);
    genGrid->addWidget(source_, 0, 1);
    genGrid->addWidget(browseSource, 0, 2);
    genGrid->addWidget(NewLabel(genBox, "Encrypted"), 1, 0);
    genGrid->addWidget(target_, 1, 1);
    genGrid->addWidget(browseTarget, 1, 2);
    genGrid->addWidget(generate, 2, 2);
    layout->addWidget(genBox);
    layout->addStretch();

    for (QLineEdit* e : {plainFile_, source_, target_}) Watch(e);
    connect(browsePlain, &QPushButton::clicked, this, [this] {
      Choose(plainFile_, "SELECT_TITLE2", "Seleziona il file su cui salvare la configurazione");
    });
    connect(browseSource, &QPushButton::clicked, this, [this] {
      Choose(source_, "SELECT_TITLE3", "Seleziona il file contenente la configurazione in chiaro");
    });
    connect(browseTarget, &QPushButton::clicked, this, [this] {
      Choose(target_, "SELECT_TITLE4", "Seleziona il file su cui salvare la configurazione cifrata");
    });
    connect(save, &QPushButton::clicked, this, [this] { SavePlain(); });
    connect(generate, &QPushButton::clicked, this, [this] { Generate(); });
    Open();
  }

 private:
  void Choose(QLineEdit* edit, const char* titleKey, const char* titleDefault) {
    char path[1024] = "";
    std::string title = BaseText(titleKey, titleDefault);
    // The edit changes only when a file is chosen; SaveFileDialog adds "cfg" from CFG_FILTER to a
    // name without a dot.
    if (SaveFileDialog(HwndFromWidget(this), path, sizeof path, CFG_FILTER, title.c_str()))
      edit->setText(QString::fromUtf8(path));
  }

  void Report(bool ok) {
    if (ok)
      Ask(this, "BASE_CONF", "MESS_BOX_4", DONE, MB_OK | MB_ICONINFORMATION);
    else
      Ask(this, "BASE_CONF", "MESS_BOX_3", WRITE_ERROR, MB_OK | MB_ICONERROR);
  }

  // An empty path would make the save fall back on the database's own target, which after
  // start-up is no file at all, and report a success that wrote nothing.
  void SavePlain() {
    std::string path = EditText(plainFile_);
    Report(!path.empty() && ConfigDbSave(nullptr, path.c_str(), 1, 0) == 0);
  }

  // The file made here is enciphered with the key every installation shares, so it loads on
  // any machine.
  void Generate() {
    std::string source = EditText(source_), target = EditText(target_);
    ConfigDb plain;
    ConfigDbClear(&plain);
    ConfigDbSetLoadPath(&plain, source.c_str(), 0);
    ConfigDbSetSavePath(&plain, target.c_str(), 0);
    if (ConfigDbLoad(&plain) != 0) {
      Ask(this, "BASE_CONF", "MESS_BOX_1", READ_ERROR, MB_OK | MB_ICONERROR);
    } else {
      // The empty check comes first, so no save is tried without a target. The save passes a null
      // path, and so uses the save path set from the target above.
      Report(!target.empty() && ConfigDbSave(&plain, nullptr, 0, 1) == 0);
    }
    ConfigDbFree(&plain);
  }

  QLineEdit *plainFile_, *source_, *target_;
};

class KdlPage : public ConfigPage {
 public:
  explicit KdlPage(QWidget* parent) : ConfigPage(parent, IDD_KDLPAGE1, "IDD_KDLPAGE1_") {
    auto* layout = new QVBoxLayout(this);
    sureDel_ = NewCheck(this, IDC_SURE_DEL, "Esegui sempre cancellazione sicura");
    countersign_ = NewCheck(this, IDC_COUNTERSIGN, "Abilita controfirma");
    smime_ = NewCheck(this, IDC_SMIME, "Abilita s/mime");
    auto* label = WithId(NewLabel(this, "Elenco (separato da ;) delle estensioni da bloccare nel visualizzatore"),
                         IDC_EXTENSIONS_LABEL);
    label->setWordWrap(true);
    // Allows up to 511 characters, keeping room for the terminating zero of the 512-byte field.
    extensions_ = NewEdit(this, IDC_EXTENSIONS, sizeof GetKdlConfig()->extensions);
    for (QWidget* w : std::initializer_list<QWidget*>{sureDel_, countersign_, smime_, label, extensions_})
      layout->addWidget(w);
    layout->addStretch();
    for (QCheckBox* c : {sureDel_, countersign_, smime_}) Watch(c);
    Watch(extensions_);
    Open();
  }

 private:
  void Fill() override {
    const KdlConfig* rec = GetKdlConfig();
    sureDel_->setChecked(rec->sureDel != 0);
    countersign_->setChecked(rec->controfirmaState != 0);
    smime_->setChecked(rec->smimeState != 0);
    extensions_->setText(QString::fromUtf8(rec->extensions));
    sureDel_->setEnabled(!rec->sureDelLocked);
    countersign_->setEnabled(!rec->controfirmaStateLocked);
    smime_->setEnabled(!rec->smimeStateLocked);
    extensions_->setEnabled(!rec->extensionsLocked);
  }

  void Read() override {
    KdlConfig* rec = GetKdlConfig();
    rec->sureDel = sureDel_->isChecked() ? 1 : 0;
    rec->controfirmaState = countersign_->isChecked() ? 1 : 0;
    rec->smimeState = smime_->isChecked() ? 1 : 0;
    // Checkboxes are stored as 1 or 0, whatever nonzero value the database held before.
    ReadEdit(extensions_, rec->extensions, sizeof rec->extensions);
    SaveKdlConfig();
  }

  QCheckBox *sureDel_, *countersign_, *smime_;
  QLineEdit* extensions_;
};

QWidget* CreateBasePage(QWidget* parent) { return new BasePage(parent); }
QWidget* CreateAdminPage(QWidget* parent) { return new AdminPage(parent); }
QWidget* CreateKdlPage(QWidget* parent) { return new KdlPage(parent); }

// A widget that is not one of these pages is always allowed to leave.
int ApplyConfigPage(QWidget* page) {
  auto* p = dynamic_cast<ConfigPage*>(page);
  return p ? p->Leave() : 1;
}

// Guards fileChooser, which SetFileChooser may replace while SaveFileDialog is reading it.
std::mutex chooserMutex;
FileChooser fileChooser;

bool SystemFileChooser(QWidget* owner, const std::string& title, const std::string& filter, std::string* path) {
  QFileDialog dialog(owner, QString::fromUtf8(title), QString(), QString::fromUtf8(filter));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  platform::FitFileDialog(dialog);
  // A cancelled dialog, or one with no file selected, yields false and leaves path unchanged.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  *path = dialog.selectedFiles().first().toStdString();
  return true;
}

// "LogFile (*.log);;All (*.*)" gives "log".
std::string DefaultExtension(const std::string& filter) {
  // For "CfgFile (*.cfg);;All (*.*)", the search stops at the first "*.", skips it, and ends at
  // ")", giving "cfg". A filter whose first pattern is "*.*" gives "*", which is returned as
  // empty, and so does a filter with no "*." at all.
  size_t start = filter.find("*.");
  if (start == std::string::npos) return {};
  start += 2;
  size_t end = filter.find_first_of(" ;)", start);
  std::string ext = filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return ext == "*" ? std::string() : ext;
}

}  // namespace

const EnginePropertyPage* GetBaseParametersPage() {
  // Reassigned on each call, so the record picks up the current title pointer. That pointer is the
  // record's own array, which LoadBaseConfig fills.
  static EnginePropertyPage record;
  record = {GetBaseConfig()->pageTitle, CreateBasePage, ApplyConfigPage};
  return &record;
}

const EnginePropertyPage* GetAdminPage() {
  static EnginePropertyPage record;
  record = {GetBaseConfig()->pageTitle2, CreateAdminPage, ApplyConfigPage};
  return &record;
}

const EnginePropertyPage* GetKdlPage() {
  static EnginePropertyPage record;
  record = {GetKdlConfig()->pageTitle, CreateKdlPage, ApplyConfigPage};
  return &record;
}

void SetFileChooser(FileChooser chooser) {
  std::lock_guard<std::mutex> lock(chooserMutex);
  fileChooser = std::move(chooser);
}

int SaveFileDialog(HWND owner, char* path, int size, const char* filter, const char* title) {
  FileChooser choose;
  {
    std::lock_guard<std::mutex> lock(chooserMutex);
    // The chooser is copied under the lock and then called without it, so a long-open dialog does
    // not block SetFileChooser.
    choose = fileChooser ? fileChooser : SystemFileChooser;
  }
  std::string chosen;
  bool ok = false;
  std::string filterText = filter ? filter : "";
  // The chooser always runs on the GUI thread, and the call waits for its result, which is
  // captured by reference.
  RunOnGuiThread([&] { ok = choose(WidgetFromHwnd(owner), title ? title : "", filterText, &chosen); });
  if (!ok || chosen.empty()) return 0;
  std::string ext = DefaultExtension(filterText);
  // When there is no '/', rfind gives npos and adding 1 gives 0, so the whole path counts as the
  // name. For example, "/tmp/app" under LOG_FILTER becomes "/tmp/app.log", while "/tmp/app.old" is
  // left unchanged.
  std::string name = chosen.substr(chosen.rfind('/') + 1);
  if (!ext.empty() && name.find('.') == std::string::npos) chosen += "." + ext;
  // With a null path or a size of zero, nothing is copied, yet the choice still returns 1.
  if (path && size > 0) Utf8ToAnsi(chosen.c_str(), -1, path, size);
  return 1;
}
