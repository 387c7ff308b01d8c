/*
 * Lets a test thread drive Qt windows that live on the GUI thread: reads run through OnGui and
 * wait for their answer, while actions that may open a modal window are queued to qApp with
 * QMetaObject::invokeMethod and return at once. An application-wide event filter, installed once,
 * notifies a shared Wakeup whenever a window shows, hides, closes or changes title or enabled
 * state, and CommandRecorder notifies it on each command, so WaitUntil and
 * OwnerWindow::WaitForCommand re-check early. Queued lambdas capture QPointers, so a window
 * destroyed before they run is skipped.
 */
#include "testing/dialogdriver/DialogDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QTreeWidget>
#include <QtTest/QTest>

#include "platform/MenuBuilder.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/FailedTestEnd.h"

namespace dialogdriver {
namespace {

// A process that links the driver answers its dialogs itself, though the platform shows nothing
// (offscreen): the library's dialogs must open rather than answer as cancelled.
[[maybe_unused]] const bool DIALOGS_ANSWERED = setenv("LUMADEX_DIALOGS_ANSWERED", "1", 1) == 0;

// A test that fails a fatal check gets its dialogs cancelled and a bounded time to end.
[[maybe_unused]] const bool FAILED_TESTS_END = EndFailedTestsInTime();

// Waits re-check their condition at least this often, and sooner when a window opens, closes
// or an owner receives a command.
constexpr milliseconds RECHECK{5};

// generation counts notifications; a waiter records it under the lock and wakes when it changes or
// after RECHECK, so a notification sent before the wait starts costs at most 5 ms.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned long generation = 0;

  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++generation;
    }
    changed.notify_all();
  }
  void WaitBriefly() {
    std::unique_lock<std::mutex> lock(mutex);
    unsigned long seen = generation;
    changed.wait_for(lock, RECHECK, [&] { return generation != seen; });
  }
};

Wakeup& Wake() {
  static Wakeup w;
  return w;
}

// Set by CancelEveryDialog on any thread and read by the event filter on the GUI thread, hence
// atomic.
std::atomic<bool> cancelling{false};

// Cancels a dialog or closes a pop-up menu once its own loop runs, as if the user had; other
// windows are left alone.
void CancelLater(QWidget* window) {
  if (!qobject_cast<QDialog*>(window) && !qobject_cast<QMenu*>(window)) return;
  QPointer<QWidget> target = window;
  // Queued rather than done at once, so it runs from the event loop after the Show event has been
  // handled; the QPointer skips a window destroyed or hidden meanwhile.
  QMetaObject::invokeMethod(
      qApp,
      [target] {
        if (!target || !target->isVisible()) return;
        if (auto* dialog = qobject_cast<QDialog*>(target.data())) dialog->done(QDialog::Rejected);
        else target->close();
      },
      Qt::QueuedConnection);
}

class WindowWatcher : public QObject {
 protected:
  // Installed on the application, so it sees every object's events; returning false lets each
  // event reach its target unchanged. Only top-level widgets are cancelled, so a child widget
  // shown inside a dialog is never closed.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        if (cancelling && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
          CancelLater(static_cast<QWidget*>(watched));
        Wake().Notify();
        break;
      case QEvent::Hide:
      case QEvent::Close:
      case QEvent::EnabledChange:
      case QEvent::WindowTitleChange:
        Wake().Notify();
        break;
      default:
        break;
    }
    return false;
  }
};

// On the GUI thread.
void InstallWatcher() {
  // The flag needs no lock because it is touched only on the GUI thread, which also lets
  // CancelEveryDialog call this from its queued lambda without a second install.
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto* watcher = new WindowWatcher;
  watcher->setParent(qApp);
  qApp->installEventFilter(watcher);
}

void WatchWindows() {
  // call_once limits the round trip to the GUI thread to the first caller; later calls return at
  // once.
  static std::once_flag once;
  std::call_once(once, [] { platform::RunOnGuiThread(InstallWatcher); });
}

class CommandRecorder : public QWidget {
 public:
  std::vector<int> Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 protected:
  // Commands arrive on the GUI thread while the test thread reads them through Commands(), hence
  // the mutex; accepting the event keeps it from QWidget::event.
  bool event(QEvent* e) override {
    if (e->type() == platform::CommandEventType()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(platform::CommandIdOf(e));
      }
      Wake().Notify();
      return true;
    }
    return QWidget::event(e);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> commands_;
};

// Null when the window has gone or holds no control with that id.
QWidget* Control(const Dialog& dialog, int id) { return dialog ? platform::FindControl(dialog.data(), id) : nullptr; }

// Runs fn on the GUI thread after the current event, unless the window has gone by then.
void Post(const Dialog& dialog, std::function<void(QWidget*)> fn) {
  // A copy of the QPointer is captured so the queued call sees the window's deletion, and fn
  // receives the window only while it exists.
  Dialog target = dialog;
  QMetaObject::invokeMethod(
      qApp, [target, fn] { if (target) fn(target.data()); }, Qt::QueuedConnection);
}

// Removes every ampersand: "&Open" gives "Open", and "A&&B" gives "AB".
QString WithoutMnemonics(QString text) { return text.remove(QLatin1Char('&')); }

}  // namespace

void OnGui(const std::function<void()>& fn) { platform::RunOnGuiThread(fn); }

void CancelEveryDialog(bool on) {
  cancelling = on;
  // Turning it off only stops later cancels; the sweep of windows already open happens only when
  // turning it on.
  if (!on || !QCoreApplication::instance()) return;
  // Posted: the caller may be a thread that the GUI thread waits for.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        // topLevelWidgets needs a QApplication, so under a plain QCoreApplication the sweep is
        // skipped.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        InstallWatcher();
        for (QWidget* window : QApplication::topLevelWidgets())
          if (window->isVisible()) CancelLater(window);
      },
      Qt::QueuedConnection);
}

bool StartGui() {
  WatchWindows();
  return platform::GuiAvailable();
}

bool WaitUntil(const std::function<bool()>& check, milliseconds timeout) {
  WatchWindows();
  // The deadline is stretched by the run's time scale: 10000 ms under a scale of 3 waits up to
  // 30000 ms. check runs before the deadline test, so even a zero time-out calls it once.
  auto deadline = std::chrono::steady_clock::now() + lumadex::testsupport::Scaled(timeout);
  for (;;) {
    bool met = false;
    OnGui([&] { met = check(); });
    if (met) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Wake().WaitBriefly();
  }
}

Dialog WaitForDialog(const std::string& titleOrName, milliseconds timeout) {
  Dialog found;
  QString wanted = QString::fromStdString(titleOrName);
  // WaitUntil's answer is not needed: found stays null when nothing matched in time, and the first
  // visible match in topLevelWidgets order wins.
  WaitUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (w->isVisible() && (w->windowTitle() == wanted || w->objectName() == wanted)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool WaitForClosed(const Dialog& dialog, milliseconds timeout) {
  // A null pointer counts as closed, so a deleted window ends the wait at once.
  return WaitUntil([&] { return !dialog || !dialog->isVisible(); }, timeout);
}

std::string Title(const Dialog& dialog) {
  std::string title;
  OnGui([&] {
    if (dialog) title = dialog->windowTitle().toStdString();
  });
  return title;
}

bool Exists(const Dialog& dialog, int id) {
  bool exists = false;
  OnGui([&] { exists = Control(dialog, id) != nullptr; });
  return exists;
}

std::string Text(const Dialog& dialog, int id) {
  std::string text;
  OnGui([&] {
    if (dialog) text = platform::GetControlText(dialog.data(), id);
  });
  return text;
}

bool SetText(const Dialog& dialog, int id, const std::string& text) {
  bool done = false;
  OnGui([&] { done = dialog && platform::SetControlText(dialog.data(), id, text); });
  return done;
}

bool IsEnabled(const Dialog& dialog, int id) {
  bool enabled = false;
  OnGui([&] {
    QWidget* w = Control(dialog, id);
    enabled = w && w->isEnabled();
  });
  return enabled;
}

bool IsChecked(const Dialog& dialog, int id) {
  bool checked = false;
  OnGui([&] {
    auto* b = qobject_cast<QAbstractButton*>(Control(dialog, id));
    checked = b && b->isChecked();
  });
  return checked;
}

bool SetChecked(const Dialog& dialog, int id, bool checked) {
  bool present = false;
  // The button is looked up twice: here to fail fast, and again in the queued call, which may run
  // after the page has changed.
  OnGui([&] { present = qobject_cast<QAbstractButton*>(Control(dialog, id)) != nullptr; });
  if (!present) return false;
  // As the user does it: a click, which a page may answer with a window of its own.
  Post(dialog, [id, checked](QWidget* d) {
    auto* b = qobject_cast<QAbstractButton*>(platform::FindControl(d, id));
    // Clicking only when the state differs keeps a repeated call from toggling the box back.
    if (b && b->isChecked() != checked) b->click();
  });
  // Waits, with the default time-out, for the box to show the new state; a page that refuses the
  // change makes this return false.
  return WaitUntil([&] {
    auto* b = qobject_cast<QAbstractButton*>(Control(dialog, id));
    return b && b->isChecked() == checked;
  });
}

std::vector<std::string> ListItems(const Dialog& dialog, int id) {
  std::vector<std::string> items;
  OnGui([&] {
    QWidget* w = Control(dialog, id);
    // A missing control, or one of any other type, yields an empty list.
    if (auto* list = qobject_cast<QListWidget*>(w)) {
      for (int i = 0; i < list->count(); ++i) items.push_back(list->item(i)->text().toStdString());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i).toStdString());
    } else if (auto* report = qobject_cast<QTreeWidget*>(w)) {
      for (int i = 0; i < report->topLevelItemCount(); ++i) {
        QStringList columns;
        for (int c = 0; c < report->columnCount(); ++c) columns << report->topLevelItem(i)->text(c);
        // Only top-level items are read, so a tree's children are skipped; a row with columns a
        // and b reads as a, a tab, then b.
        items.push_back(columns.join(QLatin1Char('\t')).toStdString());
      }
    }
  });
  return items;
}

namespace {

QTreeWidget* TreeOf(const Dialog& dialog, int id) {
  if (!dialog) return nullptr;
  if (id == 0) return qobject_cast<QTreeWidget*>(dialog.data());
  return qobject_cast<QTreeWidget*>(platform::FindControl(dialog.data(), id));
}

// Pre-order walk: a parent comes before its children, depths grow by one per level, collapsed
// branches are walked too, and the two vectors stay the same length.
void Flatten(QTreeWidgetItem* item, int depth, std::vector<QTreeWidgetItem*>& items, std::vector<int>& depths) {
  items.push_back(item);
  depths.push_back(depth);
  for (int i = 0; i < item->childCount(); ++i) Flatten(item->child(i), depth + 1, items, depths);
}

std::vector<QTreeWidgetItem*> FlatItems(QTreeWidget* tree, std::vector<int>* depthsOut = nullptr) {
  std::vector<QTreeWidgetItem*> items;
  std::vector<int> depths;
  for (int i = 0; tree && i < tree->topLevelItemCount(); ++i) Flatten(tree->topLevelItem(i), 0, items, depths);
  if (depthsOut) *depthsOut = depths;
  return items;
}

// activePopupWidget is the open pop-up, such as a context menu; one that is not a QMenu counts as
// none.
QMenu* OpenPopup() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

QFileDialog* OpenFileDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

}  // namespace

std::vector<TreeItemSeen> TreeItems(const Dialog& dialog, int id) {
  std::vector<TreeItemSeen> seen;
  OnGui([&] {
    QTreeWidget* tree = TreeOf(dialog, id);
    std::vector<int> depths;
    auto items = FlatItems(tree, &depths);
    // depths and items are filled in the same order; tree is dereferenced only when items is
    // non-empty, which needs a tree.
    for (size_t i = 0; i < items.size(); ++i)
      seen.push_back({depths[i], items[i]->text(0).toStdString(), items[i]->isExpanded(),
                      tree->currentItem() == items[i], items[i]->childCount()});
  });
  return seen;
}

bool SelectTreeItem(const Dialog& dialog, int id, int item) {
  bool done = false;
  OnGui([&] {
    auto items = FlatItems(TreeOf(dialog, id));
    // An index past the end, or any index when the tree is missing, leaves the current item alone
    // and returns false.
    if (item < 0 || item >= static_cast<int>(items.size())) return;
    TreeOf(dialog, id)->setCurrentItem(items[static_cast<size_t>(item)]);
    done = true;
  });
  return done;
}

bool RightClickTreeItem(const Dialog& dialog, int id, int item) {
  bool valid = false;
  OnGui([&] { valid = item >= 0 && item < static_cast<int>(FlatItems(TreeOf(dialog, id)).size()); });
  if (!valid) return false;
  // The index is checked again in the queued call, since the tree may have shrunk meanwhile.
  Post(dialog, [id, item](QWidget* d) {
    QTreeWidget* tree = TreeOf(Dialog(d), id);
    auto items = FlatItems(tree);
    if (item >= static_cast<int>(items.size())) return;
    QTreeWidgetItem* target = items[static_cast<size_t>(item)];
    // Ancestors are expanded and the item scrolled into view so that visualItemRect gives a point
    // the click can reach; a collapsed item has an empty rectangle.
    for (QTreeWidgetItem* p = target->parent(); p; p = p->parent()) p->setExpanded(true);
    tree->scrollToItem(target);
    const QPoint at = tree->visualItemRect(target).center();
    // The click makes the item under the pointer current, then the window asks for the menu.
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &event);
  });
  return true;
}

std::vector<MenuItemSeen> PopupMenuItems(milliseconds timeout) {
  std::vector<MenuItemSeen> seen;
  // seen is filled once, by the check that finds the menu, because that check then returns true
  // and the wait ends.
  WaitUntil(
      [&] {
        QMenu* menu = OpenPopup();
        if (!menu) return false;
        for (QAction* a : menu->actions())
          seen.push_back({platform::CommandOf(a), a->text().toStdString(), a->isEnabled()});
        return true;
      },
      timeout);
  return seen;
}

bool ChoosePopupCommand(int command, MenuInput input) {
  QPointer<QAction> action;
  QPointer<QMenu> menu;
  OnGui([&] {
    menu = OpenPopup();
    if (!menu) return;
    // When several enabled entries carry the command, the last one in the menu is chosen.
    for (QAction* a : menu->actions())
      if (platform::CommandOf(a) == command && a->isEnabled()) action = a;
  });
  if (!action) return false;
  // Input events on the menu shown, as a person gives them: what the menu does with them is what
  // its owner sees, never a call that goes round the menu.
  QMetaObject::invokeMethod(
      qApp,
      [menu, action, input] {
        if (!menu || !action) return;
        if (input == MenuInput::Mouse) {
          const QPoint at = menu->actionGeometry(action).center();
          QTest::mouseClick(menu, Qt::LeftButton, {}, at);
          return;
        }
        // Each Down moves the highlight one entry; allowing one more press than there are entries
        // (5 for 4) lets it reach any entry even from none highlighted, and Return is pressed only
        // when it lands on the action.
        for (qsizetype steps = menu->actions().size(); menu && menu->activeAction() != action && steps >= 0; --steps)
          QTest::keyClick(menu, Qt::Key_Down);
        if (menu && menu->activeAction() == action) QTest::keyClick(menu, Qt::Key_Return);
      },
      Qt::QueuedConnection);
  return true;
}

void ClosePopupMenu() {
  OnGui([] {
    if (QMenu* menu = OpenPopup()) menu->close();
  });
}

bool AnswerFileDialog(const std::string& path, milliseconds timeout) {
  QPointer<QFileDialog> dialog;
  // dialog is assigned inside the check, so it keeps the file dialog found on the GUI thread, and
  // turns null should it close before use.
  WaitUntil([&] { return (dialog = OpenFileDialog()) != nullptr; }, timeout);
  if (!dialog) return false;
  QString chosen = QString::fromStdString(path);
  QMetaObject::invokeMethod(
      qApp,
      [dialog, chosen] {
        if (!dialog) return;
        // As the user does it: the name typed into the dialog's own field, then accepted.
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(chosen);
        else dialog->selectFile(chosen);
        static_cast<QDialog*>(dialog.data())->accept();
      },
      Qt::QueuedConnection);
  return true;
}

bool CancelFileDialog(milliseconds timeout) {
  QPointer<QFileDialog> dialog;
  WaitUntil([&] { return (dialog = OpenFileDialog()) != nullptr; }, timeout);
  if (!dialog) return false;
  QMetaObject::invokeMethod(qApp, [dialog] { if (dialog) dialog->reject(); }, Qt::QueuedConnection);
  return true;
}

int ListSelection(const Dialog& dialog, int id) {
  int row = -1;
  OnGui([&] {
    QWidget* w = Control(dialog, id);
    if (auto* list = qobject_cast<QListWidget*>(w)) row = list->currentRow();
    else if (auto* combo = qobject_cast<QComboBox*>(w)) row = combo->currentIndex();
  });
  return row;
}

bool SelectListRow(const Dialog& dialog, int id, int row) {
  bool valid = false;
  OnGui([&] {
    QWidget* w = Control(dialog, id);
    if (auto* list = qobject_cast<QListWidget*>(w)) valid = row >= 0 && row < list->count();
    else if (auto* combo = qobject_cast<QComboBox*>(w)) valid = row >= 0 && row < combo->count();
  });
  if (!valid) return false;
  Post(dialog, [id, row](QWidget* d) {
    QWidget* w = platform::FindControl(d, id);
    if (auto* list = qobject_cast<QListWidget*>(w)) list->setCurrentRow(row);
    else if (auto* combo = qobject_cast<QComboBox*>(w)) combo->setCurrentIndex(row);
  });
  return true;
}

bool Click(const Dialog& dialog, int id) {
  bool clickable = false;
  OnGui([&] {
    auto* b = qobject_cast<QAbstractButton*>(Control(dialog, id));
    clickable = b && b->isEnabled();
  });
  if (!clickable) return false;
  Post(dialog, [id](QWidget* d) {
    if (auto* b = qobject_cast<QAbstractButton*>(platform::FindControl(d, id))) b->click();
  });
  return true;
}

bool ClickText(const Dialog& dialog, const std::string& text) {
  QString wanted = WithoutMnemonics(QString::fromStdString(text));
  QPointer<QAbstractButton> button;
  OnGui([&] {
    if (!dialog) return;
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
      if (b->isVisible() && b->isEnabled() && WithoutMnemonics(b->text()) == wanted) {
        button = b;
        break;
      }
  });
  if (!button) return false;
  QMetaObject::invokeMethod(
      qApp, [button] { if (button) button->click(); }, Qt::QueuedConnection);
  return true;
}

QMessageBox* OpenMessageBox() {
  // The active modal widget is tried first so the innermost box wins when several are open;
  // otherwise the first visible box among the top-level windows.
  if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) return box;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

bool MessageBoxOpen() {
  bool open = false;
  OnGui([&] { open = OpenMessageBox() != nullptr; });
  return open;
}

MessageBoxSeen AnswerMessageBox(QMessageBox::StandardButton which, milliseconds timeout) {
  MessageBoxSeen seen;
  QPointer<QAbstractButton> button;
  WaitUntil(
      [&] {
        QMessageBox* box = OpenMessageBox();
        if (!box) return false;
        seen.found = true;
        seen.caption = box->windowTitle().toStdString();
        seen.text = box->text().toStdString();
        // button is null when the box has no such standard button; the click is then skipped and
        // found reported false, though caption and text are kept.
        button = box->button(which);
        return true;
      },
      timeout);
  if (!button) {
    seen.found = false;
    return seen;
  }
  QMetaObject::invokeMethod(
      qApp, [button] { if (button) button->click(); }, Qt::QueuedConnection);
  return seen;
}

void CloseAllDialogs() {
  OnGui([] {
    QWidget* last = nullptr;
    // Ends one modal per pass, innermost first, while the active modal widget is a QDialog; a
    // QMessageBox is a QDialog too, so boxes end the same way.
    while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      if (dialog == last) break;  // it would not go
      last = dialog;
      dialog->done(0);
    }
  });
}

OwnerWindow::OwnerWindow() {
  WatchWindows();
  // The recorder is created on the GUI thread, where its command events are handled; OnGui waits,
  // so widget_ is set when the constructor returns.
  OnGui([this] {
    widget_ = new CommandRecorder;
    widget_->setWindowTitle(QStringLiteral("Owner"));
  });
}

OwnerWindow::~OwnerWindow() {
  QWidget* w = widget_;
  // Deleted on the GUI thread, the thread that created it and handles its events.
  OnGui([w] { delete w; });
}

HWND OwnerWindow::Handle() const { return platform::HwndFromWidget(widget_); }

std::vector<int> OwnerWindow::Commands() const {
  return widget_ ? static_cast<CommandRecorder*>(widget_)->Commands() : std::vector<int>{};
}

// Reads Commands() from the test thread directly, since the recorder guards its list with a mutex;
// a command recorded any time before the call also counts.
bool OwnerWindow::WaitForCommand(int command, milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + lumadex::testsupport::Scaled(timeout);
  for (;;) {
    for (int c : Commands())
      if (c == command) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Wake().WaitBriefly();
  }
}

}  // namespace dialogdriver
