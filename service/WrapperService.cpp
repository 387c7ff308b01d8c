#include "service/WrapperService.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDialog>
#include <QEvent>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "VtrSecurityWrapper.h"
#include "library/signature/CallGate.h"
#include "library/signature/UnfinishedOutputs.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "service/BusLoss.h"
#include "service/ClientRegistry.h"
#include "service/ConnectionLimits.h"
#include "service/LibraryText.h"
#include "service/ServiceNames.h"
#include "service/ServiceResources.h"

namespace wrapperservice {

CQVWrapperService* CQVWrapperService::instance_ = nullptr;

namespace {

// Longest path the service builds, as its buffers held it; a longer one is refused, not cut.
constexpr size_t PATH_LIMIT = 1023;

const char* const MENU_KEYS[][2] = {
    {"MENU_MENU", "Menu"},           {"MENU_LOGOUT", "Logout"},          {"MENU_CAMBIOPIN", "Cambio Pin"},
    {"MENU_CAMBIOPUK", "Cambio Puk"}, {"MENU_SBLOCCOPIN", "Sblocco Pin"}, {"MENU_INSTCERT", "Installa Certificati"},
    {"MENU_SHOWKEY", "Chiavi utente"}, {"MENU_LOGIN", "Login"},          {"MENU_LOGINTM", "Login(timeout)"},
    {"MENU_REQCERT", "Richiedi Certificati"}, {"MENU_ADDRBOOK", "Rubrica"}, {"MENU_SHOWTLS", "TrustList"},
    {"MENU_CONFIG", "Configurazione"}, {"MENU_EXIT", "Esci"},
    {"MESS_BOX_1", "Attività in corso! Vuoi chiudere comunque?|Security Client"},
};

// The token engine's function that CurrentPSEHasFunction names 1.
constexpr int LOGOUT_FUNCTION = 1;

}  // namespace

TimeoutPeriods PeriodsForLoginTimeout(int seconds) {
  TimeoutPeriods p;
  if (seconds <= 0) return p;
  const int limit = INT_MAX / 5000;
  if (seconds > limit) seconds = limit;
  p.loginMs = seconds * 1000;
  p.idleMs = seconds * 5000;
  return p;
}

bool CreationNeedsLogin(int op, const char* options, int optionsLen, int addsign) {
  switch (op) {
    case 1: {
      if (!options) return false;
      const size_t len = optionsLen > 0 ? size_t(optionsLen) : strlen(options);
      return len > 5 && strncasecmp(options, "ONLYME", 6) == 0;
    }
    case 0:
    case 3:
      // A time stamp on a signer needs no key; a mode outside 0 to 29 means nothing, and the
      // library refuses it before it would ask for one.
      return addsign >= 0 && addsign < 20;
    case 4: case 5: case 6: case 7:
      return true;
    default:
      return false;
  }
}

CQVWrapperService::CQVWrapperService(ServiceOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      records_(options_.placementNotes),
      clients_(new ClientRegistry(options_.bus, this)),
      loginTimer_(new QTimer(this)),
      idleTimer_(new QTimer(this)) {
  instance_ = this;
  ::LumadexSetCallGate(&CQVWrapperService::CallGateAbandoned, &CQVWrapperService::CallGatePlacing,
                       &CQVWrapperService::CallGatePlaced);
  idleTimer_->setSingleShot(true);
  connect(loginTimer_, &QTimer::timeout, this, [this] {
    const unsigned long generation = timerGeneration_;
    Post([this, generation] { LoginTick(generation); });
  });
  connect(idleTimer_, &QTimer::timeout, this, [this] {
    if (clients_->Count() == 0 && worker_.Idle())
      EndQuietly();
    else
      NoteActivity();
  });
  connect(clients_, &ClientRegistry::CountChanged, this, [this] { NoteActivity(); });
  connect(clients_, &ClientRegistry::CallerGone, this, &CQVWrapperService::CallerGone);
  if (!AllowLargeCalls(options_.bus))
    fprintf(stderr, "KDLWrapperService: limite di ricezione del bus non modificabile\n");
  // A service nobody can reach stops instead of keeping the session.
  EndWithBus(options_.bus, "KDLWrapperService", this, [this] { EndQuietly(); });
}

CQVWrapperService::~CQVWrapperService() {
  if (!cleanedUp_) {
    cleanedUp_ = true;
    worker_.PostLast([] { ::Unload(); });
  }
  worker_.Open();
  worker_.Join();
  delete menu_;
  if (mainClientWatch_ >= 0) close(mainClientWatch_);
  if (instance_ == this) {
    ::LumadexSetCallGate(nullptr, nullptr, nullptr);
    instance_ = nullptr;
  }
}

QWidget* CQVWrapperService::OwnerWindow() const { return owner_.data(); }

void CQVWrapperService::Start() {
  // What a service killed before it settled its calls left: settled before any call is served.
  records_.SettleLeftOvers();
  if (options_.gui) {
    owner_ = CreateStartupDialog();
    owner_->installEventFilter(this);
    owner_->show();
    ownerHandle_ = platform::HwndFromWidget(owner_);
  }
  worker_.Start([this] { StartLibrary(); });
}

bool CQVWrapperService::eventFilter(QObject* watched, QEvent* event) {
  if (watched == owner_ && platform::CommandIdOf(event) == ID_CLOSE_FOR_UPDATE) {
    CloseService(true);
    return true;
  }
  // While stopping, a dialog that a finishing job still opens is refused as soon as it shows.
  if (cleanedUp_ && event->type() == QEvent::Show)
    if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isWindow())
      QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
  return QObject::eventFilter(watched, event);
}

void CQVWrapperService::StartLibrary() {
  ::InitSecurityWrapperW(ownerHandle_);
  const int timeout = ::GetLoginTimeout();
  ::SetCallback(&CQVWrapperService::WrapperCallback);
  ::SetHWND(ownerHandle_);
  {
    std::lock_guard<std::mutex> lock(menuMutex_);
    for (const auto& key : MENU_KEYS) {
      char buf[256] = "";
      ::GetStringRes(0, "CORESERVICE", key[0], key[1], buf, sizeof buf);
      texts_[key[0]] = LibraryText(buf);
    }
  }
  if (ownerHandle_) ::GetStringRes(1, "CORESERVICE", "IDD_APPSPLASH_", "", ownerHandle_, 0);
  RefreshMenuFeatures();
  QMetaObject::invokeMethod(this, [this, timeout] { LibraryStarted(timeout); }, Qt::QueuedConnection);
}

void CQVWrapperService::LibraryStarted(int loginTimeoutSeconds) {
  periods_ = PeriodsForLoginTimeout(loginTimeoutSeconds);
  if (owner_) owner_->hide();
  loginState_ = 0;
  if (!closing_) ShowTray();
  ready_ = true;
  if (!closing_) idleTimer_->start(periods_.idleMs);
  worker_.Open();
  emit Ready();
}

void CQVWrapperService::ShowTray() {
  if (!options_.gui || tray_) return;
  tray_ = new QSystemTrayIcon(StateIcon(ICON_LOGGED_OUT), this);
  menu_ = new QMenu;
  connect(menu_, &QMenu::aboutToShow, this, [this] {
    NoteActivity();
    FillMenu(menu_);
  });
  connect(menu_, &QMenu::triggered, this, [this](QAction* action) { RunTrayCommand(action->data().toInt()); });
  tray_->setContextMenu(menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    NoteActivity();
    if (reason == QSystemTrayIcon::Trigger) StartMainClient();
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    fprintf(stderr, "KDLWrapperService: nessuna area di notifica; l'icona comparirà quando sarà disponibile\n");
  tray_->show();
}

QString CQVWrapperService::MenuText(const char* key, const char* defaultText) const {
  std::lock_guard<std::mutex> lock(menuMutex_);
  auto it = texts_.find(key);
  return it != texts_.end() && !it->second.isEmpty() ? it->second : QString::fromUtf8(defaultText);
}

void CQVWrapperService::FillMenu(QMenu* menu) const {
  MenuFeatures features;
  {
    std::lock_guard<std::mutex> lock(menuMutex_);
    features = features_;
  }
  FillTrayMenu(menu, loginState_.load(), features,
               [this](const char* key, const char* defaultText) { return MenuText(key, defaultText); });
}

void CQVWrapperService::RefreshMenuFeatures() {
  MenuFeatures f;
  f.changePin = ::CurrentPSEHasFunction(2) != 0;
  f.changePuk = ::CurrentPSEHasFunction(3) != 0;
  f.unblockPin = ::CurrentPSEHasFunction(4) != 0;
  f.installCerts = ::CurrentPSEHasFunction(5) != 0;
  f.requestCerts = ::CurrentPlugIsEnabled(7) != 0;
  f.addressBook = ::CurrentPlugIsEnabled(6) != 0;
  std::lock_guard<std::mutex> lock(menuMutex_);
  features_ = f;
}

bool CQVWrapperService::Post(SessionWorker::Job job, SessionWorker::Job dropped) {
  return worker_.Post(std::move(job), std::move(dropped));
}

void CQVWrapperService::NoteActivity() {
  if (ready_ && !closing_) idleTimer_->start(periods_.idleMs);
}

void CQVWrapperService::FireWrapperEvent(int id, const QString& mess) {
  if (!options_.bus.isConnected()) return;
  std::lock_guard<std::mutex> lock(eventMutex_);
  options_.bus.send(QDBusMessage::createSignal(OBJECT_PATH, EVENT_INTERFACE, "OnWrapperEvent"));
  QDBusMessage ex = QDBusMessage::createSignal(OBJECT_PATH, EVENT_INTERFACE, "OnWrapperEventEx");
  ex << id << mess;
  options_.bus.send(ex);
}

std::string CQVWrapperService::ErrorText(int code) const {
  if (code == 0) return {};
  char buf[1024] = "";
  ::ErrGetString(code, buf, sizeof buf);
  buf[sizeof buf - 1] = 0;
  return buf;
}

void CQVWrapperService::SetIcon(int icon) {
  QMetaObject::invokeMethod(
      this, [this, icon] {
        if (tray_) tray_->setIcon(StateIcon(icon));
        currentIcon_ = icon;
      },
      Qt::QueuedConnection);
}

void CQVWrapperService::RestartLoginTimer(bool start, unsigned long generation) {
  QMetaObject::invokeMethod(
      this, [this, start, generation] {
        loginTimer_->stop();
        timerGeneration_ = generation;
        if (start && periods_.loginMs > 0 && !closing_) loginTimer_->start(periods_.loginMs);
      },
      Qt::QueuedConnection);
}

// ---- session operations (worker) ----

int CQVWrapperService::Login(const char* engine, const char* param, const char* pin, const char* dn) {
  const bool renewal = loginState_ == 2;
  const int result = ::Login(renewal ? 1 : 0, engine, param, pin, dn);
  // A renewal that succeeds may have opened a new session (another key was named, or the open
  // one went): a removal raised before it is not this session's. One that only authenticated
  // again found the session standing, so no removal it could miss touched it.
  LoginOutcome(result);
  return result;
}

void CQVWrapperService::LoginOutcome(int result) {
  if (result == 0) {
    ++sessionGeneration_;
    loginState_ = 1;
    SetIcon(ICON_LOGGED_IN);
    FireWrapperEvent(WRAPPER_EVENT_LOGIN);
    RestartLoginTimer(true, ++loginGeneration_);
  } else {
    loginState_ = 0;
    SetIcon(ICON_LOGGED_OUT);
    FireWrapperEvent(WRAPPER_EVENT_LOGOUT);
    RestartLoginTimer(false, ++loginGeneration_);
  }
  RefreshMenuFeatures();
}

int CQVWrapperService::Logout() {
  const int result = ::Logout();
  LoggedOut();
  return result;
}

void CQVWrapperService::LoggedOut() {
  SetIcon(ICON_LOGGED_OUT);
  FireWrapperEvent(WRAPPER_EVENT_LOGOUT);
  loginState_ = 0;
  RestartLoginTimer(false, ++loginGeneration_);
  RefreshMenuFeatures();
}

int CQVWrapperService::KeyUsed(int result) {
  // Without a session the library offers no logout.
  if (result != 0 && loginState_ != 0 && ::CurrentPSEHasFunction(LOGOUT_FUNCTION) == 0) LoggedOut();
  return result;
}

int CQVWrapperService::LoginFirst() {
  if (loginState_ == 1) return 0;
  return Login(nullptr, nullptr, nullptr, nullptr);
}

int CQVWrapperService::CertRequest() {
  const int result = ::CertRequest();
  LoginOutcome(result);
  return result;
}

int CQVWrapperService::ChangePwd(int kind) {
  if (int r = LoginFirst()) return r;
  return ::ChangePwd(nullptr, nullptr, kind);
}

void CQVWrapperService::ViewUserCertsList() {
  if (LoginFirst() == 0) ::ViewUserCertsList();
}

int CQVWrapperService::GetUserDName(int usage, char* buf, int size) {
  if (int r = LoginFirst()) return r;
  return ::GetUserDName(usage, buf, size);
}

int CQVWrapperService::InstallCerts(int remove) {
  if (int r = LoginFirst()) return r;
  return ::InstallCerts(remove);
}

int CQVWrapperService::Pkcs7CreateBuffer(const char* in, int inLen, char** out, int* outLen, int op,
                                         const char* options, int optionsLen, int timestamp, int withCrl,
                                         int addsign, int smime, int format, char** xml, int silent) {
  if (loginState_ != 1 && CreationNeedsLogin(op, options, optionsLen, addsign))
    if (int r = LoginFirst()) return r;
  return KeyUsed(::Pkcs7CreateBuffer(in, inLen, out, outLen, op, options, optionsLen, timestamp, addsign, withCrl,
                                     smime, format, xml, silent));
}

int CQVWrapperService::Pkcs7CreateFile(const char* in, const char* out, int op, const char* options, int timestamp,
                                       int withCrl, int addsign, int smime, int format, char** xml, int silent) {
  if (loginState_ != 1 && CreationNeedsLogin(op, options, 0, addsign))
    if (int r = LoginFirst()) return r;
  return KeyUsed(::Pkcs7CreateFile(in, out, op, options, timestamp, addsign, withCrl, smime, format, xml, silent));
}

int CQVWrapperService::Pkcs7OpenBuffer(const char* in, int inLen, char** out, int* outLen, int onelevel, char** xml) {
  int encoding = 0, kind = -1, detached = 0;
  ::GetFileTypeP7(in, inLen, &encoding, &kind, &detached);
  if (kind == 2)
    if (int r = LoginFirst()) return r;
  return KeyUsed(::Pkcs7OpenBuffer(in, inLen, out, outLen, onelevel, xml));
}

int CQVWrapperService::Pkcs7OpenFile(const char* in, const char* out, int onelevel, char** xml) {
  int encoding = 0, kind = -1, detached = 0;
  ::GetFileTypeP7(in, -1, &encoding, &kind, &detached);
  if (kind == 2)
    if (int r = LoginFirst()) return r;
  return KeyUsed(::Pkcs7OpenFile(in, out, onelevel, xml));
}

bool CQVWrapperService::CallAbandoned() const {
  // The worker sees a lost bus at once, without waiting for the GUI thread to hear of it.
  return worker_.RunningAbandoned() || (worker_.RunningForCaller() && !options_.bus.isConnected());
}

void CQVWrapperService::FinishCall(const std::function<void(bool outputsStand)>& answer) {
  if (CallAbandoned()) {
    placed_.TakeBack();
    return;
  }
  // Decided once, here, and noted before the answer goes out: whether a caller read its answer
  // cannot be known, and one told 0 is to find its outputs, whatever becomes of it or of the bus
  // afterwards (a caller the answer never reaches finds them too). An outcome that cannot be noted
  // is not one whose outputs may stay.
  const bool stand = placed_.Answering();
  if (!stand) placed_.TakeBack();
  answer(stand);
  if (options_.answered) options_.answered();
  placed_.Release();
}

int CQVWrapperService::CallGateAbandoned() {
  const CQVWrapperService* self = instance_;
  return self && self->CallAbandoned() ? 1 : 0;
}

int CQVWrapperService::CallGatePlacing(const LumadexPlacementStep* step) {
  CQVWrapperService* self = instance_;
  if (!self || !step || !step->name || !self->worker_.OnWorkerThread() || !self->worker_.RunningForCaller()) return 1;
  return self->placed_.Placing(step->output, StepFrom(*step)) ? 1 : 0;
}

int CQVWrapperService::CallGatePlaced(const LumadexPlacementStep* placed) {
  CQVWrapperService* self = instance_;
  if (!self || !placed || !placed->target || !placed->name || !self->worker_.OnWorkerThread() ||
      !self->worker_.RunningForCaller())
    return 0;
  const platform::PlacementStep step = StepFrom(*placed);
  platform::PlacedOutput output{platform::HeldFolder::Duplicate(step.folder), step.name, step.output, std::nullopt};
  if (output.folder.Descriptor() < 0) return 0;
  if (!step.kept.empty()) output.kept = platform::KeptFile{step.kept, step.keptStamp};
  self->placed_.Note(placed->target, std::move(output));
  return 1;
}

int CQVWrapperService::WrapperCallback(int event, const char*, int) {
  CQVWrapperService* self = instance_;
  if (event != 2 || !self) return 0;
  const unsigned long session = self->sessionGeneration_.load();
  self->Post([self, session] { self->TokenRemoved(session); });
  return 0;
}

void CQVWrapperService::TokenRemoved(unsigned long session) {
  // Handled after a newer login: the token that went away was not this session's.
  if (session != sessionGeneration_.load()) return;
  loginState_ = 0;
  Logout();
  SetIcon(ICON_LOGGED_OUT);
  FireWrapperEvent(WRAPPER_EVENT_LOGOUT);
}

void CQVWrapperService::LoginTick(unsigned long generation) {
  if (loginState_ != 1 || generation != loginGeneration_) return;
  SetIcon(ICON_TIMED_OUT);
  FireWrapperEvent(WRAPPER_EVENT_LOGIN_TIMEOUT);
  loginState_ = 2;
}

// ---- tray, main client, close (GUI) ----

void CQVWrapperService::RunTrayCommand(int command) {
  NoteActivity();
  if (command == CMD_EXIT) {
    CloseService(false);
    return;
  }
  if (command <= 0 || closing_) return;
  Post([this, command] {
    switch (command) {
      case CMD_LOGIN:
        if (int r = Login(nullptr, nullptr, nullptr, nullptr))
          platform::ShowMessageBox(ownerHandle_, ErrorText(r), ServiceString(IDS_TRAY_ERROR_CAPTION).toStdString(),
                                   platform::MB_OK);
        break;
      case CMD_LOGOUT: Logout(); break;
      case CMD_CONFIG: ::ViewProperty(); break;
      case CMD_ADDRESS_BOOK: ::ShowAddressBook(); break;
      case CMD_INSTALL_CERTS: InstallCerts(0); break;
      case CMD_REQUEST_CERTS: CertRequest(); break;
      case CMD_CHANGE_PIN: ChangePwd(0); break;
      case CMD_CHANGE_PUK: ChangePwd(1); break;
      case CMD_UNBLOCK_PIN: ChangePwd(2); break;
      case CMD_USER_KEYS: ViewUserCertsList(); break;
      case CMD_TRUST_LIST: ::ViewX509VDialog(); break;
      default: break;
    }
  });
}

bool CQVWrapperService::StartMainClient() {
  const QString name = ServiceString(IDS_MAIN_CLIENT);
  if (name.isEmpty() || name.contains('/') || options_.programFolder.empty()) return false;
  const std::string path = options_.programFolder + "/plugins/other/" + name.toStdString();
  if (path.size() > PATH_LIMIT || path[0] != '/') return false;
  const QFileInfo file(QString::fromStdString(path));
  if (!file.isFile() || !file.isExecutable()) return false;
  // Detached: the main client outlives the service, and the GUI thread does not wait for it.
  qint64 pid = 0;
  if (!QProcess::startDetached(file.absoluteFilePath(), {}, QString(), &pid) || pid <= 0) return false;
  WatchMainClient(pid);
  return true;
}

bool CQVWrapperService::PostFor(const QString& caller, SessionWorker::Job job, SessionWorker::Job dropped) {
  // Gone already, between its call and the start of the watch: nobody waits for the answer.
  if (!caller.isEmpty() && !clients_->OnBus(caller)) return true;
  return worker_.Post(std::move(job), std::move(dropped), caller.toStdString());
}

void CQVWrapperService::CallerGone(const QString& caller) {
  // A call already inside the library is abandoned: it reads and places nothing more, and nothing
  // more is asked of a user for it.
  if (worker_.DropCaller(caller.toStdString())) platform::CallerLeft(worker_.ThreadKey(), caller.toStdString());
}

void CQVWrapperService::WatchMainClient(qint64 pid) {
  delete mainClientEnd_;
  mainClientEnd_ = nullptr;
  if (mainClientWatch_ >= 0) close(mainClientWatch_);
  mainClientPid_ = pid;
  // A process descriptor turns readable when the process ends, whoever its parent is.
  mainClientWatch_ = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (mainClientWatch_ < 0) return;
  mainClientEnd_ = new QSocketNotifier(mainClientWatch_, QSocketNotifier::Read, this);
  connect(mainClientEnd_, &QSocketNotifier::activated, this, [this] {
    mainClientEnd_->deleteLater();
    mainClientEnd_ = nullptr;
    close(mainClientWatch_);
    mainClientWatch_ = -1;
    mainClientPid_ = 0;
  });
}

bool CQVWrapperService::MainClientRunning() const {
  if (mainClientPid_ <= 0) return false;
  return mainClientWatch_ >= 0 || kill(pid_t(mainClientPid_), 0) == 0;
}

bool CQVWrapperService::AskBeforeClosing() {
  const QStringList names = clients_->Names();
  if (names.isEmpty()) return false;
  if (names.size() == 1 && MainClientRunning() && options_.bus.interface()) {
    const uint pid = options_.bus.interface()->servicePid(names.first()).value();
    if (qint64(pid) == mainClientPid_) return false;
  }
  return true;
}

void CQVWrapperService::CloseService(bool force) {
  if (closing_ || asking_) return;
  if (!force && AskBeforeClosing()) {
    QString text = MenuText("MESS_BOX_1", "Attività in corso! Vuoi chiudere comunque?|Security Client");
    QString caption;
    if (int bar = text.indexOf('|'); bar >= 0) {
      caption = text.mid(bar + 1);
      text = text.left(bar);
    }
    asking_ = true;
    const int answer = platform::ShowMessageBox(ownerHandle_, text.toStdString(), caption.toStdString(),
                                                platform::MB_OKCANCEL | platform::MB_ICONWARNING | platform::MB_SYSTEMMODAL);
    asking_ = false;
    if (closing_) return;
    if (answer == platform::IDCANCEL && clients_->Count() > 0) return;
  }
  closing_ = true;
  idleTimer_->stop();
  FireWrapperEvent(WRAPPER_EVENT_CLOSING);
  if (options_.bus.isConnected())
    options_.bus.send(QDBusMessage::createSignal(OBJECT_PATH, DESKTOP_INTERFACE, CLOSE_MESSAGE));
  // Behind the two signals, so that their receivers still know the sender by the name.
  ReleaseBusName();
  // The main client gets a moment to close before the session goes.
  QTimer::singleShot(1000, this, [this] { CleanUp(); });
}

void CQVWrapperService::EndQuietly() {
  if (closing_) return;
  closing_ = true;
  CleanUp();
}

void CQVWrapperService::CleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  idleTimer_->stop();
  loginTimer_->stop();
  // The name goes first: the next call starts a new instance instead of meeting this one's end.
  ReleaseBusName();
  worker_.DropWaitingAndPostLast([this] {
    if (loginState_ != 0) ::Logout();
    ::Unload();
    QMetaObject::invokeMethod(
        this, [this] {
          if (tray_) tray_->hide();
          finished_ = true;
          emit Finished();
        },
        Qt::QueuedConnection);
  });
  worker_.Open();
  RejectDialogs();
  QTimer::singleShot(options_.stopGraceMs, this, [this] {
    if (!finished_) StopOverdue();
  });
}

void CQVWrapperService::ReleaseBusName() {
  if (!options_.bus.isConnected()) return;
  QDBusMessage release = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReleaseName"));
  release << QString::fromLatin1(BUS_NAME);
  // Not waited for: the bus handles it before any later message of this connection.
  release.setAutoStartService(false);
  options_.bus.send(release);
}

void CQVWrapperService::RejectDialogs() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  qApp->installEventFilter(this);
  // A job that waits for a dialog gets its answer as a cancel and can finish.
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible())
      QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
}

void CQVWrapperService::StopOverdue() {
  fprintf(stderr, "KDLWrapperService: l'operazione in corso non è terminata in %d ms\n", options_.stopGraceMs);
  if (!options_.exitWhenStopOverdue) return;
  fflush(stderr);
  // The worker is inside the library and cannot be joined: the process ends as it is, and leaves
  // nothing of the call behind (its output's temporary file, where it has a name); what it placed
  // already goes, with the files it replaced back in their place, as nobody gets the answer.
  LeaveNothingOfTheRunningCall();
  _exit(1);
}

void CQVWrapperService::LeaveNothingOfTheRunningCall() {
  ::LumadexRemoveUnfinishedOutputs();
  placed_.TakeBack();
}

}  // namespace wrapperservice
