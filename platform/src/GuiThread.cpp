#include "platform/GuiThread.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QEvent>
#include <QGuiApplication>
#include <QThread>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A GUI thread of our own, for callers without a QApplication.
class OwnGuiThread {
 public:
  // At the program's end Qt may already be partly taken down: the loop only ends.
  ~OwnGuiThread() {
    if (app_) {
      QMetaObject::invokeMethod(app_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
      if (thread_.joinable()) thread_.join();
    }
  }

  QApplication* Start() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ending_; });
    if (started_) {
      // Another thread is bringing it up: wait for it rather than report no GUI.
      changed_.wait(lock, [this] { return app_ != nullptr; });
      return app_;
    }
    started_ = true;
    thread_ = std::thread([this] {
      static int argc = 1;
      static char name[] = "lumadex";
      static char* argv[] = {name, nullptr};
      auto* app = new QApplication(argc, argv);
      app->setQuitOnLastWindowClosed(false);
      {
        std::lock_guard<std::mutex> l(mutex_);
        app_ = app;
      }
      changed_.notify_all();
      app->exec();
      {
        std::lock_guard<std::mutex> l(mutex_);
        if (!ending_) return;
      }
      // Ended before the program's own clean-up: what the thread made goes on the thread itself,
      // the windows still open (a notice nobody closed), then the application.
      std::vector<QPointer<QWidget>> windows;
      for (QWidget* window : QApplication::topLevelWidgets()) windows.emplace_back(window);
      for (const QPointer<QWidget>& window : windows)
        if (window && !window->parentWidget()) delete window.data();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      delete app;
    });
    changed_.wait(lock, [this] { return app_ != nullptr; });
    return app_;
  }

  // Ends the loop, lets the thread take down what it made, and waits for it. A later Start
  // brings up a new one.
  void End() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!app_ || ending_ || std::this_thread::get_id() == thread_.get_id()) return;
    ending_ = true;
    QApplication* app = app_;
    lock.unlock();
    // Every loop of the thread ends, a dialog's too (it closes as cancelled).
    QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    WakeGuiWaiters();
    thread_.join();
    lock.lock();
    app_ = nullptr;
    started_ = false;
    ending_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  QApplication* app_ = nullptr;
  bool started_ = false;
  bool ending_ = false;
};

OwnGuiThread& OwnThread() {
  static OwnGuiThread t;
  return t;
}

QApplication* GuiApp() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  if (QCoreApplication::instance()) return nullptr;  // a non-GUI Qt application: no widgets
  if (!DisplayConfigured()) return nullptr;
  return OwnThread().Start();
}

class CommandEvent : public QEvent {
 public:
  explicit CommandEvent(int id) : QEvent(static_cast<QEvent::Type>(CommandEventType())), id_(id) {}
  int id() const { return id_; }

 private:
  int id_;
};

// Wakes a GUI thread that waits in WaitServingGuiRequests of this copy of the layer. Requests
// of other modules (each module links its own copy) are seen by the waiter's short poll.
struct GuiWaiters {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned long wakeUps = 0;
};

GuiWaiters& Waiters() {
  static GuiWaiters w;
  return w;
}

constexpr auto POLL_OTHER_MODULES = std::chrono::milliseconds(20);

// The threads whose requests the GUI thread is running now, innermost last. Kept on the GUI
// thread's QThread object, which every module shares, and touched on the GUI thread only.
const char* const SERVED_FOR = "lumadexGuiServesThreads";

// The caller a thread works for, kept on that thread's own QThread object and touched by that
// thread only.
const char* const WORKS_FOR = "lumadexWorksFor";
// For each requesting thread, the caller it worked for that has gone; on the GUI thread's QThread
// object, touched on the GUI thread only. One entry a thread: the next caller's requests carry
// another name.
const char* const GONE_CALLERS = "lumadexGoneCallers";
// On a dialog shown for a request: the requesting thread and its caller, as CallerKey writes them.
const char* const SHOWN_FOR = "lumadexShownFor";

QString CallerKey(unsigned long long thread, const QString& caller) {
  return QString::number(thread) + QLatin1Char(' ') + caller;
}

bool CallerGone(unsigned long long thread, const QString& caller) {
  if (caller.isEmpty()) return false;
  const QVariantMap gone = QThread::currentThread()->property(GONE_CALLERS).toMap();
  return gone.value(QString::number(thread)).toString() == caller;
}

bool InnermostServed(unsigned long long requester) {
  const QVariantList served = QThread::currentThread()->property(SERVED_FOR).toList();
  return !served.isEmpty() && served.last().toULongLong() == requester;
}

// While the GUI thread runs a request of a thread that works for a caller, marks the dialogs the
// request opens as that caller's: those shown by the request itself (at the event-loop level it
// runs in, not by whatever a nested loop dispatches meanwhile, such as another client's call)
// and those opened over them. A dialog that opens once the caller has gone closes as cancelled.
class CallerDialogs : public QObject {
 public:
  CallerDialogs(unsigned long long requester, const QString& caller)
      : requester_(requester), caller_(caller), key_(CallerKey(requester, caller)),
        level_(QThread::currentThread()->loopLevel()) {
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (!dialog || !dialog->isWindow() || dialog->property(SHOWN_FOR).isValid()) return false;
    if (!InnermostServed(requester_)) return false;
    if (QThread::currentThread()->loopLevel() != level_ && !OverMine(dialog)) return false;
    dialog->setProperty(SHOWN_FOR, key_);
    // Rejected once its loop runs: a dialog ended while it is being shown would never return.
    if (CallerGone(requester_, caller_)) QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    return false;
  }

 private:
  bool OverMine(const QWidget* dialog) const {
    for (const QWidget* w = dialog->parentWidget(); w; w = w->parentWidget())
      if (w->property(SHOWN_FOR).toString() == key_) return true;
    return false;
  }

  unsigned long long requester_;
  QString caller_;
  QString key_;
  int level_;
};

// False (fn not run) for a prompt of a caller that has gone.
bool RunServing(unsigned long long requester, const QString& caller, bool prompt, const std::function<void()>& fn) {
  if (prompt && CallerGone(requester, caller)) return false;
  QThread* gui = QThread::currentThread();
  QVariantList served = gui->property(SERVED_FOR).toList();
  served.append(QVariant::fromValue(requester));
  gui->setProperty(SERVED_FOR, served);
  {
    std::unique_ptr<CallerDialogs> marker;
    if (!caller.isEmpty()) marker = std::make_unique<CallerDialogs>(requester, caller);
    fn();
  }
  served = gui->property(SERVED_FOR).toList();
  if (!served.isEmpty()) served.removeLast();
  gui->setProperty(SERVED_FOR, served);
  return true;
}

bool RunForThread(const std::function<void()>& fn, bool prompt) {
  QApplication* app = GuiApp();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  // As a blocking queued call, but the GUI thread may also run it while it waits for a lock.
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  const unsigned long long requester = ThreadKey();
  const QString caller = QThread::currentThread()->property(WORKS_FOR).toString();
  bool posted = QMetaObject::invokeMethod(
      app,
      [&fn, done, requester, caller, prompt] {
        const bool ran = RunServing(requester, caller, prompt, fn);
        std::lock_guard<std::mutex> lock(done->mutex);
        done->ran = ran;
        done->done = true;
        done->changed.notify_all();
      },
      Qt::QueuedConnection);
  if (!posted) return false;
  WakeGuiWaiters();
  std::unique_lock<std::mutex> lock(done->mutex);
  done->changed.wait(lock, [&] { return done->done; });
  return done->ran;
}

}  // namespace

bool DisplayConfigured() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* e = getenv(v);
    if (e && *e) return true;
  }
  return false;
}

bool OnGuiThread() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  return app && QThread::currentThread() == app->thread();
}

void WaitServingGuiRequests(const std::function<bool()>& ready) {
  GuiWaiters& w = Waiters();
  QCoreApplication* app = QCoreApplication::instance();
  for (;;) {
    unsigned long seen;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      seen = w.wakeUps;
    }
    if (ready()) return;
    // Every module hands its GUI work to the application object as a queued call.
    if (app) QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
    std::unique_lock<std::mutex> lock(w.mutex);
    w.changed.wait_for(lock, POLL_OTHER_MODULES, [&] { return w.wakeUps != seen; });
  }
}

unsigned long long ThreadKey() {
  return static_cast<unsigned long long>(reinterpret_cast<quintptr>(QThread::currentThreadId()));
}

bool GuiServesThread(unsigned long long threadKey) {
  if (!OnGuiThread() || threadKey == 0) return false;
  const QVariantList served = QThread::currentThread()->property(SERVED_FOR).toList();
  for (const QVariant& v : served)
    if (v.toULongLong() == threadKey) return true;
  return false;
}

void WakeGuiWaiters() {
  GuiWaiters& w = Waiters();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.wakeUps;
  }
  w.changed.notify_all();
}

int CommandIdOf(const QEvent* event) {
  if (!event || event->type() != static_cast<QEvent::Type>(CommandEventType())) return -1;
  return static_cast<const CommandEvent*>(event)->id();
}

int CommandEventType() {
  static const int type = QEvent::registerEventType();
  return type;
}

bool GuiAvailable() { return GuiApp() != nullptr; }

void EndOwnGuiThread() { OwnThread().End(); }

bool DialogsCanBeAnswered() {
  const char* answered = getenv("LUMADEX_DIALOGS_ANSWERED");
  if (answered && *answered) return GuiAvailable();
  if (!GuiAvailable()) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool RunDialogOnGuiThread(const std::function<void()>& fn) { return DialogsCanBeAnswered() && RunForThread(fn, true); }

bool RunPromptOnGuiThread(const std::function<void()>& fn) { return RunForThread(fn, true); }

bool RunOnGuiThread(const std::function<void()>& fn) { return RunForThread(fn, false); }

bool PostToGuiThread(std::function<void()> fn) {
  QApplication* app = GuiApp();
  if (!app || !QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection)) return false;
  // A GUI thread that waits for a lock runs it meanwhile.
  WakeGuiWaiters();
  return true;
}

void SetThreadCaller(const std::string& caller) {
  QThread::currentThread()->setProperty(WORKS_FOR, caller.empty() ? QVariant() : QString::fromStdString(caller));
}

void ServeCallerOnGuiThread(unsigned long long key, const std::string& caller, const std::function<void()>& fn) {
  if (!OnGuiThread() || caller.empty()) return fn();
  RunServing(key, QString::fromStdString(caller), false, fn);
  QThread* gui = QThread::currentThread();
  QVariantMap gone = gui->property(GONE_CALLERS).toMap();
  if (gone.remove(QString::number(key))) gui->setProperty(GONE_CALLERS, gone);
}

void CallerLeft(unsigned long long threadKey, const std::string& caller) {
  if (!OnGuiThread() || caller.empty()) return;
  const QString name = QString::fromStdString(caller);
  QThread* gui = QThread::currentThread();
  QVariantMap gone = gui->property(GONE_CALLERS).toMap();
  gone.insert(QString::number(threadKey), name);
  gui->setProperty(GONE_CALLERS, gone);
  // Innermost first: a dialog opened over another ends before the one below it.
  const QString key = CallerKey(threadKey, name);
  std::vector<std::pair<int, QPointer<QDialog>>> open;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(window);
    if (!dialog || !dialog->isVisible() || dialog->property(SHOWN_FOR).toString() != key) continue;
    int depth = 0;
    for (QWidget* w = dialog->parentWidget(); w; w = w->parentWidget()) ++depth;
    open.emplace_back(depth, dialog);
  }
  std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [depth, dialog] : open)
    if (dialog && dialog->isVisible()) dialog->reject();
}

QWidget* WidgetFromHwnd(HWND window) { return reinterpret_cast<QWidget*>(window); }
HWND HwndFromWidget(QWidget* widget) { return reinterpret_cast<HWND>(widget); }

bool PostCommand(HWND window, int commandId) {
  QWidget* w = WidgetFromHwnd(window);
  if (!w) return false;
  QCoreApplication::postEvent(w, new CommandEvent(commandId));
  return true;
}

}  // namespace platform
