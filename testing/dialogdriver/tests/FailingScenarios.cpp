// Tests that fail on purpose, run one at a time by FailedTestEndTest in a process of their own: a
// check fails while a thread of the test still waits in a dialog, or in something that is no
// dialog at all.
#include <gtest/gtest.h>

#include <QDialog>
#include <QMenu>
#include <QMessageBox>

#include <chrono>
#include <functional>
#include <future>

#include "platform/GuiThread.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace {

namespace dd = dialogdriver;
using namespace std::chrono_literals;

// Makes a window on the GUI thread and runs its own loop there, as the code under test does, and
// waits for it.
void Show(const std::function<QWidget*()>& make) {
  platform::RunOnGuiThread([make] {
    QWidget* window = make();
    if (auto* dialog = qobject_cast<QDialog*>(window)) dialog->exec();
    else if (auto* menu = qobject_cast<QMenu*>(window)) menu->exec();
    delete window;
  });
}

std::function<QWidget*()> Named(const char* title) {
  return [title] {
    auto* dialog = new QDialog;
    dialog->setWindowTitle(title);
    return dialog;
  };
}

// The thread's dialog shows only after the test gave up waiting for it.
TEST(FailingScenario, DialogShownAfterTheWait) {
  ASSERT_TRUE(dd::StartGui());
  std::promise<void> gaveUp;
  auto late = std::async(std::launch::async, [waited = gaveUp.get_future()]() mutable {
    waited.wait();
    Show(Named("Tardiva"));
  });
  dd::Dialog dialog = dd::WaitForDialog("Tardiva", 50ms);
  gaveUp.set_value();
  ASSERT_TRUE(dialog) << "held back past the wait";
}

// After the failure the thread opens one window after another: each is cancelled as it shows.
TEST(FailingScenario, WindowAfterWindow) {
  ASSERT_TRUE(dd::StartGui());
  std::promise<void> gaveUp;
  auto calls = std::async(std::launch::async, [waited = gaveUp.get_future()]() mutable {
    waited.wait();
    Show(Named("Prima"));
    Show([] { return new QMessageBox(QMessageBox::Question, "Seconda", "Continuare?", QMessageBox::Yes | QMessageBox::No); });
    Show([] {
      auto* menu = new QMenu;
      menu->addAction("Terza");
      return menu;
    });
    Show(Named("Quarta"));
  });
  gaveUp.set_value();
  ASSERT_TRUE(dd::WaitForDialog("Nessuna", 50ms)) << "a dialog that never shows";
}

// The thread waits for something that never comes and shows no dialog at all.
TEST(FailingScenario, ThreadThatNeverEnds) {
  ASSERT_TRUE(dd::StartGui());
  std::promise<void> never;
  auto stuck = std::async(std::launch::async, [waited = never.get_future()]() mutable { waited.wait(); });
  ASSERT_TRUE(dd::WaitForDialog("Nessuna", 50ms)) << "a dialog that never shows";
}

}  // namespace
