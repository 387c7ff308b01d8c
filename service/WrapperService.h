// The signing service host: owns the desktop's one library session, its login state with the
// tray icon and time-out, the session operations every caller goes through, the start of the
// main client and the orderly stop.
//
// Threads: this object, its timers, windows and tray live on the GUI thread, which never calls
// the library and never waits for the session worker. Every library call runs on the worker,
// in arrival order; the session operations below are for the worker only.
#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/Hwnd.h"
#include "service/PlacedOutputs.h"
#include "service/SessionWorker.h"
#include "service/TrayMenu.h"

struct LumadexPlacementStep;
class QDialog;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace wrapperservice {

class ClientRegistry;

enum : int {
  WRAPPER_EVENT_LOGIN = 10, WRAPPER_EVENT_LOGOUT = 11, WRAPPER_EVENT_LOGIN_TIMEOUT = 12, WRAPPER_EVENT_CLOSING = 99,
};
inline constexpr int ID_CLOSE_FOR_UPDATE = 64000;

struct ServiceOptions {
  bool gui = true;             // false: no windows, no tray, every dialog refused and logged
  std::string programFolder;   // the installation folder: plugins/other/<main client> below it
  QDBusConnection bus{QString()};  // where events and the close message go out
  // A stop waits this long for the running job; then the process ends at once when
  // exitWhenStopOverdue (the program), or only says so (a test that hosts the service).
  int stopGraceMs = 3000;
  bool exitWhenStopOverdue = false;
  // Where the notes of the outputs being placed are kept (PlacementRecords); empty for none.
  std::string placementNotes;
  // For tests: runs on the worker right after a call's answer went out.
  std::function<void()> answered;
};

// Seconds of the login time-out turned into timer periods: none (0) for a time-out of 0 or
// less, with an idle time-out of 300 s; otherwise clamped to what a timer holds.
struct TimeoutPeriods {
  int loginMs = 0;
  int idleMs = 300000;
};
TimeoutPeriods PeriodsForLoginTimeout(int seconds);

// Whether an envelope operation needs the user's key first (asked only while not logged in).
bool CreationNeedsLogin(int op, const char* options, int optionsLen, int addsign);

class CQVWrapperService : public QObject {
  Q_OBJECT
 public:
  explicit CQVWrapperService(ServiceOptions options, QObject* parent = nullptr);
  ~CQVWrapperService() override;

  // GUI thread.
  // Shows the start-up dialog and starts the library on the worker; Ready follows.
  void Start();
  void CloseService(bool force);
  // The idle end, a stop by signal and the loss of the bus: the stop without event 99 or the
  // close message.
  void EndQuietly();
  bool Closing() const { return closing_; }
  // The library is up and no stop has begun: members may be answered here.
  bool Serving() const { return ready_ && !closing_; }
  bool HasGui() const { return options_.gui; }
  ClientRegistry& Clients() { return *clients_; }
  QWidget* OwnerWindow() const;
  void RunTrayCommand(int command);
  // Starts plugins/other/<string 101> of the installation, detached (it outlives the service)
  // and without waiting; false when it cannot be.
  bool StartMainClient();
  bool MainClientRunning() const;
  void NoteActivity();
  void FillMenu(QMenu* menu) const;
  int IdleMs() const { return periods_.idleMs; }
  int CurrentIcon() const { return currentIcon_; }
  // A bus call's job, for the caller that sent it: dropped unrun when the caller has left the bus
  // or leaves before its turn. False when a stop has begun.
  bool PostFor(const QString& caller, SessionWorker::Job job, SessionWorker::Job dropped);

  // Any thread.
  // Whether the call the worker runs is abandoned: its caller has gone, or the bus that would
  // carry its answer is lost. The library then reads and places nothing more for it.
  bool CallAbandoned() const;
  int LoginState() const { return loginState_.load(); }
  // dropped runs instead of job when a stop finds the job still waiting.
  bool Post(SessionWorker::Job job, SessionWorker::Job dropped = {});
  void FireWrapperEvent(int id, const QString& mess = {});
  // The next value of the counter that MeaningOfLife reads.
  int NextMeaningOfLife() { return objectCounter_++; }
  std::string ErrorText(int code) const;
  // For a process that ends with a call under way: the call's unfinished output goes, and what it
  // placed goes with the files it replaced put back in their place, unless its outcome has been
  // decided already (the outputs then stay, and the files they replaced go).
  void LeaveNothingOfTheRunningCall();

  // Session worker only.
  // The end of a bus call's job. When the call is abandoned (its caller gone, or the bus lost),
  // the outputs the library placed for it are taken back, the files they replaced put back, and
  // nothing is answered. Otherwise the outcome is decided: noted, then answer sends the answer,
  // and the outputs stay whatever happens from then on; the files they replaced, kept aside until
  // then, go. outputsStand is false when the outcome could not be noted: the outputs were taken
  // back, and the answer is to say that they could not be written.
  void FinishCall(const std::function<void(bool outputsStand)>& answer);
  int Login(const char* engine, const char* param, const char* pin, const char* dn);
  int Logout();
  int CertRequest();
  int ChangePwd(int kind);
  void ViewUserCertsList();
  int GetUserDName(int usage, char* buf, int size);
  int InstallCerts(int remove);
  int Pkcs7CreateBuffer(const char* in, int inLen, char** out, int* outLen, int op, const char* options,
                        int optionsLen, int timestamp, int withCrl, int addsign, int smime, int format, char** xml,
                        int silent);
  int Pkcs7CreateFile(const char* in, const char* out, int op, const char* options, int timestamp, int withCrl,
                      int addsign, int smime, int format, char** xml, int silent);
  int Pkcs7OpenBuffer(const char* in, int inLen, char** out, int* outLen, int onelevel, char** xml);
  int Pkcs7OpenFile(const char* in, const char* out, int onelevel, char** xml);
  // The token engine's callback: a removal is handed to the worker, nothing waits, naming the
  // session it was reported in.
  static int WrapperCallback(int event, const char* engine, int slot);
  // The library's call gate (CallGate.h).
  static int CallGateAbandoned();
  static int CallGatePlacing(const LumadexPlacementStep* step);
  static int CallGatePlaced(const LumadexPlacementStep* placed);

 signals:
  // The library is up, the login state and icon are set: calls are served from now on.
  void Ready();
  // The clean-up is done; the process may end.
  void Finished();

 private:
  void StartLibrary();          // worker
  void LibraryStarted(int loginTimeoutSeconds);  // GUI
  int LoginFirst();             // worker
  // The result of a library operation that may use the session's keys; one after which the
  // library has ended its session (the token, its session or its login went) logs the service
  // out too.
  int KeyUsed(int result);      // worker
  void LoginOutcome(int result);  // worker
  void LoggedOut();             // worker
  void TokenRemoved(unsigned long session);  // worker
  void LoginTick(unsigned long generation);  // worker
  void RefreshMenuFeatures();   // worker
  void SetIcon(int icon);       // any thread
  void RestartLoginTimer(bool start, unsigned long generation);  // any thread
  // The stop, GUI, idempotent: the bus name goes, waiting calls fail with the closing error,
  // open dialogs are rejected, the running job gets stopGraceMs, then Unload and Finished.
  void CleanUp();
  void ReleaseBusName();        // GUI
  void RejectDialogs();         // GUI
  void StopOverdue();           // GUI
  void WatchMainClient(qint64 pid);  // GUI
  // Its waiting calls are dropped; the one running, if it is one of its, is cancelled at its
  // dialogs.
  void CallerGone(const QString& caller);  // GUI
  void ShowTray();
  bool AskBeforeClosing();
  QString MenuText(const char* key, const char* defaultText) const;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ServiceOptions options_;
  SessionWorker worker_;
  PlacementRecords records_;
  PlacedOutputs placed_{&records_};  // by the bus call running
  ClientRegistry* clients_;
  QPointer<QDialog> owner_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QTimer* loginTimer_;
  QTimer* idleTimer_;
  qint64 mainClientPid_ = 0;     // while the main client this service started runs
  int mainClientWatch_ = -1;     // its pidfd
  QSocketNotifier* mainClientEnd_ = nullptr;
  TimeoutPeriods periods_;
  bool ready_ = false;
  bool closing_ = false;
  bool cleanedUp_ = false;
  std::atomic<bool> finished_{false};
  bool asking_ = false;
  HWND ownerHandle_ = nullptr;
  int currentIcon_ = 203;
  unsigned long timerGeneration_ = 0;  // GUI: the login the running timer belongs to

  std::atomic<int> loginState_{0};
  std::atomic<int> objectCounter_{0};
  unsigned long loginGeneration_ = 0;  // worker
  // Counts the sessions opened: a token removal names the one it was reported in.
  std::atomic<unsigned long> sessionGeneration_{0};
  // One event goes out as a pair of signals, from the worker or the GUI thread.
  std::mutex eventMutex_;

  mutable std::mutex menuMutex_;
  MenuFeatures features_;
  std::map<std::string, QString> texts_;

  static CQVWrapperService* instance_;
};

}  // namespace wrapperservice
