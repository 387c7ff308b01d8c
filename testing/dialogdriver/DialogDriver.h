// Drives the dialogs of the code under test from the test's own thread: waits for a window to
// open on the GUI thread, reads and sets its controls by their numeric identifiers, presses its
// buttons and answers its message boxes. Every widget access runs on the GUI thread.
//
// Actions that may open a modal window (a click, a list selection) are posted and return at
// once: the GUI thread is then inside the new window's loop, and the test answers that window
// next. Reads and text changes wait for their result.
#pragma once
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Hwnd.h"

namespace dialogdriver {

using Dialog = QPointer<QWidget>;
using std::chrono::milliseconds;

inline constexpr milliseconds DEFAULT_WAIT{10000};

// Brings up the GUI thread. Call it before the code under test runs on a thread of its own: a GUI
// thread that two threads start at once may be refused to one of them.
bool StartGui();

// A visible top-level window whose title or object name is titleOrName; null when none
// appeared within the time-out.
Dialog WaitForDialog(const std::string& titleOrName, milliseconds timeout = DEFAULT_WAIT);
// True once the window is closed (hidden or destroyed).
bool WaitForClosed(const Dialog& dialog, milliseconds timeout = DEFAULT_WAIT);
// Waits until check, run on the GUI thread, answers true.
bool WaitUntil(const std::function<bool()>& check, milliseconds timeout = DEFAULT_WAIT);
// Runs fn on the GUI thread and waits for it.
void OnGui(const std::function<void()>& fn);

std::string Title(const Dialog& dialog);
bool Exists(const Dialog& dialog, int id);
std::string Text(const Dialog& dialog, int id);
bool SetText(const Dialog& dialog, int id, const std::string& text);
bool IsEnabled(const Dialog& dialog, int id);
bool IsChecked(const Dialog& dialog, int id);
bool SetChecked(const Dialog& dialog, int id, bool checked);

// List boxes (QListWidget), drop-down lists (QComboBox) and report lists (a QTreeWidget without
// children: one item per row, its columns joined by a tab).
std::vector<std::string> ListItems(const Dialog& dialog, int id);
int ListSelection(const Dialog& dialog, int id);
bool SelectListRow(const Dialog& dialog, int id, int row);  // posted

// Tree widgets: every item in depth-first order, collapsed branches included. id 0 names the
// window itself when it is the tree.
struct TreeItemSeen {
  int depth = 0;
  std::string text;
  bool expanded = false;
  bool selected = false;  // the current item
  int children = 0;
};
std::vector<TreeItemSeen> TreeItems(const Dialog& dialog, int id);
// Makes item n (in TreeItems' order) the current one; waits for it.
bool SelectTreeItem(const Dialog& dialog, int id, int item);
// A right click on item n, as the user gives it (posted: it may open a pop-up menu).
bool RightClickTreeItem(const Dialog& dialog, int id, int item);

// The pop-up menu that is open (or opens within the time-out): its entries with their command
// ids (-1 for separators and sub-menus); empty when none appeared.
struct MenuItemSeen {
  int command = -1;
  std::string text;
  bool enabled = false;
};
std::vector<MenuItemSeen> PopupMenuItems(milliseconds timeout = DEFAULT_WAIT);
// Chooses the open pop-up menu's entry of that command (posted) with a click on it, or with the
// arrow keys and Enter; false when there is no open menu or no enabled entry of that command.
enum class MenuInput { Mouse, Keys };
bool ChoosePopupCommand(int command, MenuInput input = MenuInput::Mouse);
// Closes the open pop-up menu without a choice.
void ClosePopupMenu();

// The file dialog that is open (or opens within the time-out; a QFileDialog): accept it with
// path as the chosen file, or cancel it (both posted). False when none appeared.
bool AnswerFileDialog(const std::string& path, milliseconds timeout = DEFAULT_WAIT);
bool CancelFileDialog(milliseconds timeout = DEFAULT_WAIT);

// Posted: false only when there is no such enabled button.
bool Click(const Dialog& dialog, int id);
bool ClickText(const Dialog& dialog, const std::string& text);  // '&' in the button's text ignored

// The message box that is open (or opens within the time-out): its text and caption; the
// answer presses its button (posted). found is false when no box appeared.
struct MessageBoxSeen {
  bool found = false;
  std::string caption;
  std::string text;
};
MessageBoxSeen AnswerMessageBox(QMessageBox::StandardButton button, milliseconds timeout = DEFAULT_WAIT);

// Ends every open modal dialog and message box, innermost first, as if cancelled without a
// word to their code: for a test's tear-down after a failure.
void CloseAllDialogs();

// Whether a message box is open now. After a posted click this answers once the click has
// been handled, or once it opened a window.
bool MessageBoxOpen();

// An owner window for the code under test: records the commands posted to it.
class OwnerWindow {
 public:
  OwnerWindow();
  ~OwnerWindow();
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;

  HWND Handle() const;
  std::vector<int> Commands() const;
  bool WaitForCommand(int command, milliseconds timeout = DEFAULT_WAIT) const;

 private:
  QWidget* widget_ = nullptr;
};

}  // namespace dialogdriver
