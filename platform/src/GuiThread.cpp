#include "platform/GuiThread.h"

#include <QApplication>
#include <QEvent>
#include <QThread>
#include <QWidget>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// A GUI thread of our own, for callers without a QApplication.
class OwnGuiThread {
 public:
  ~OwnGuiThread() {
    if (app_) {
      QMetaObject::invokeMethod(app_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
      if (thread_.joinable()) thread_.join();
    }
  }

  QApplication* Start() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_) {
      // Another thread is bringing it up: wait for it rather than report no GUI.
      ready_.wait(lock, [this] { return app_ != nullptr; });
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
      ready_.notify_all();
      app->exec();
    });
    ready_.wait(lock, [this] { return app_ != nullptr; });
    return app_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::thread thread_;
  QApplication* app_ = nullptr;
  bool started_ = false;
};

OwnGuiThread& OwnThread() {
  static OwnGuiThread t;
  return t;
}

bool DisplayConfigured() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* e = getenv(v);
    if (e && *e) return true;
  }
  return false;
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

}  // namespace

int CommandIdOf(const QEvent* event) {
  if (!event || event->type() != static_cast<QEvent::Type>(CommandEventType())) return -1;
  return static_cast<const CommandEvent*>(event)->id();
}

int CommandEventType() {
  static const int type = QEvent::registerEventType();
  return type;
}

bool GuiAvailable() { return GuiApp() != nullptr; }

bool RunOnGuiThread(const std::function<void()>& fn) {
  QApplication* app = GuiApp();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  return QMetaObject::invokeMethod(app, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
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
