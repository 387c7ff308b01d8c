#include "platform/GuiThread.h"

#include <QApplication>
#include <QDialog>
#include <QPixmapCache>
#include <QPointer>
#include <QEvent>
#include <QMessageBox>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <dlfcn.h>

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

void HoldOwnThreadAtExit();

constexpr auto HOLD_AT_EXIT_WAIT = std::chrono::seconds(5);

// How many exit handlers the GUI thread may register: one for each application it brings up,
// one for each window shown. Counted on the GUI thread only.
constexpr int MAX_EXIT_HANDLERS = 64;
int exitHandlers = 0;

void RegisterExitHandler() {
  if (exitHandlers >= MAX_EXIT_HANDLERS) return;
  ++exitHandlers;
  std::atexit(HoldOwnThreadAtExit);
}

// Registers an exit handler once a window has been shown and painted for the first time, that
// is once Qt has made the global objects that showing it needs (the pixmap cache and its timer,
// say). A program's end runs the exit handlers newest first: the thread is held before Qt takes
// down what it uses, also when the program never calls Unload.
class ExitHandlerAfterShow : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* window = qobject_cast<QWidget*>(watched);
    if (!window || !window->isWindow() || window->property(EXIT_HANDLER_AFTER).isValid()) return false;
    window->setProperty(EXIT_HANDLER_AFTER, true);
    // After the whole painting of the window, its children's included.
    QTimer::singleShot(0, this, RegisterExitHandler);
    return false;
  }

 private:
  static constexpr const char* EXIT_HANDLER_AFTER = "lumadexExitHandlerAfterPaint";
};

// A module that unloads while a thread of its own runs there would pull the code from under it.
void KeepThisModuleLoaded() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&KeepThisModuleLoaded), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // the handle is kept for good
}

// A GUI thread of our own, for callers without a QApplication. The thread, once started, lives
// as long as the process: an application ended on it (End) leaves it waiting for the next Start.
// A thread that ended would take with it what Qt keeps of it, which the objects Qt makes once
// for the process (its plug-ins) still name when the program's end takes them down.
class OwnGuiThread {
 public:
  QApplication* Start() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ending_; });
    if (!wanted_) {
      wanted_ = true;
      if (threadId_ == std::thread::id()) {
        // Never joined: it waits for the next Start until the process ends, in this module's
        // code, which therefore stays loaded.
        KeepThisModuleLoaded();
        std::thread thread([this] { Run(); });
        threadId_ = thread.get_id();
        thread.detach();
      }
      changed_.notify_all();
    }
    // Another thread may be bringing it up: wait for it rather than report no GUI.
    changed_.wait(lock, [this] { return app_ != nullptr; });
    return app_;
  }

  // Ends the loop, lets the thread take down what it made, and waits for that. A later Start
  // brings up a new application on the same thread.
  void End() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!app_ || ending_ || held_ || std::this_thread::get_id() == threadId_) return;
    ending_ = true;
    QApplication* app = app_;
    lock.unlock();
    // Every loop of the thread ends, a dialog's too (it closes as cancelled).
    QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    WakeGuiWaiters();
    lock.lock();
    changed_.wait(lock, [this] { return app_ == nullptr; });
    ending_ = false;
    changed_.notify_all();
  }

  // At the program's end, which may already have taken down part of Qt: nothing is taken down
  // here. The thread stops between two events, in a call that never returns, and so runs no more
  // of Qt while the rest of it goes; the process ends with it stopped there. A thread that does
  // not come to the call in time is left as it is.
  void HoldAtExit() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!app_ || held_ || std::this_thread::get_id() == threadId_) return;
    held_ = true;
    QApplication* app = app_;
    lock.unlock();
    QMetaObject::invokeMethod(
        app,
        [this] {
          // Its timer belongs to this thread: stopped here, not by the program's end.
          QPixmapCache::clear();
          std::unique_lock<std::mutex> l(mutex_);
          stopped_ = true;
          changed_.notify_all();
          changed_.wait(l, [] { return false; });
        },
        Qt::QueuedConnection);
    WakeGuiWaiters();
    lock.lock();
    changed_.wait_for(lock, HOLD_AT_EXIT_WAIT, [this] { return stopped_; });
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return wanted_; });
      }
      static int argc = 1;
      static char name[] = "lumadex";
      static char* argv[] = {name, nullptr};
      auto* app = new QApplication(argc, argv);
      app->setQuitOnLastWindowClosed(false);
      app->installEventFilter(new ExitHandlerAfterShow(app));
      // What a first box needs of Qt's global objects (the style, the fonts and their shaping,
      // the icons, the pixmap cache) is made now, drawn off screen, and an exit handler follows
      // it: a program that ends while a box comes on show holds the thread before Qt takes them
      // down.
      {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Lumadex"), QStringLiteral("Lumadex"), QMessageBox::Ok);
        box.grab();
      }
      RegisterExitHandler();
      {
        std::lock_guard<std::mutex> l(mutex_);
        app_ = app;
      }
      changed_.notify_all();
      app->exec();
      // What the application made goes on this thread: the windows still open (a notice nobody
      // closed), then the application.
      std::vector<QPointer<QWidget>> windows;
      for (QWidget* window : QApplication::topLevelWidgets()) windows.emplace_back(window);
      for (const QPointer<QWidget>& window : windows)
        if (window && !window->parentWidget()) delete window.data();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      delete app;
      {
        std::lock_guard<std::mutex> l(mutex_);
        app_ = nullptr;
        wanted_ = false;
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id threadId_;  // none until the thread is started
  QApplication* app_ = nullptr;
  bool wanted_ = false;   // an application is asked for, or runs
  bool ending_ = false;
  bool held_ = false;     // held at the program's end: no application comes or goes any more
  bool stopped_ = false;  // the thread came to its hold
};

// Never destroyed: its thread may still wait on it while the program ends.
OwnGuiThread& OwnThread() {
  static OwnGuiThread* t = new OwnGuiThread;
  return *t;
}

void HoldOwnThreadAtExit() { OwnThread().HoldAtExit(); }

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
