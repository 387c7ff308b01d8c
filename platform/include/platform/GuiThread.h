// Where the library's widgets live. Callers may have a GUI of their own (a Qt program), or none
// (a script, a Java program, a test): then a GUI thread is brought up when a display or
// QT_QPA_PLATFORM is available, and dialogs are refused otherwise.
#pragma once
#include <functional>
#include <string>

#include "platform/Hwnd.h"

class QWidget;
class QObject;
class QEvent;

namespace platform {

// Runs fn on the GUI thread and waits for it; false (fn not run) when no GUI can be had.
bool RunOnGuiThread(const std::function<void()>& fn);
// Hands fn to the GUI thread and returns at once, without waiting for it to run; false (fn not
// run) when no GUI can be had.
bool PostToGuiThread(std::function<void()> fn);
bool GuiAvailable();
// Whether a person can answer a modal dialog: a GUI on a platform that shows its windows (not
// "offscreen" or "minimal"), or a process that answers its dialogs itself and says so with
// LUMADEX_DIALOGS_ANSWERED set (as an in-process dialog driver does).
bool DialogsCanBeAnswered();
// RunOnGuiThread for a modal dialog that waits for a person: false (fn not run) at once when
// nobody can answer it, so that the caller takes it as cancelled instead of waiting for ever.
bool RunDialogOnGuiThread(const std::function<void()>& fn);
// RunOnGuiThread for a window that waits for an answer (a message box): false (fn not run) when
// the caller the calling thread works for has gone (CallerLeft).
bool RunPromptOnGuiThread(const std::function<void()>& fn);

// The caller (a client of a bus server) the calling thread works for from now on; empty for
// nobody in particular. The dialogs the GUI thread shows for this thread's requests are that
// caller's.
void SetThreadCaller(const std::string& caller);
// On the GUI thread: the caller that thread threadKey works for has gone. Its dialogs that are
// open close as cancelled; those the thread asks for while it still works for that caller are
// refused (RunDialogOnGuiThread, RunPromptOnGuiThread) or close as cancelled as they open.
void CallerLeft(unsigned long long threadKey, const std::string& caller);

// For a server that runs its callers' requests on the GUI thread itself: runs fn there, now, as
// the request key of caller. key is a number of the server's own for that request (a counter;
// never a ThreadKey). The dialogs fn opens are the caller's as those of a thread's requests are:
// CallerLeft(key, caller) closes them as cancelled, and those fn opens after it close as they
// open, also when it came before fn started. What CallerLeft recorded for key goes when fn ends.
void ServeCallerOnGuiThread(unsigned long long key, const std::string& caller, const std::function<void()>& fn);

// Ends the application that this module brought up on a GUI thread of its own for a caller
// without a QApplication, if there is one: its loops end (an open dialog as cancelled), its
// windows (a notice still shown) and the application go on that thread, and the call returns
// once they have gone. For the end of a session, before the program's own clean-up: an
// application still running then would meet Qt taken down under it (a program that ends without
// this call has its GUI thread held at its end instead). A later request brings up a new
// application on the same thread, which lives as long as the process. Nothing on the GUI thread
// itself.
void EndOwnGuiThread();

// A display (DISPLAY, WAYLAND_DISPLAY) or a Qt platform (QT_QPA_PLATFORM) is set.
bool DisplayConfigured();
// True on the thread of the application's widgets.
bool OnGuiThread();

// For the GUI thread when it must wait for something another thread holds: waits until ready()
// answers true and meanwhile runs what other threads hand to RunOnGuiThread, so that a holder
// that itself waits for a dialog can finish. ready() is asked again after each WakeGuiWaiters().
void WaitServingGuiRequests(const std::function<bool()>& ready);
void WakeGuiWaiters();
// The calling thread, as GuiServesThread knows it.
unsigned long long ThreadKey();
// On the GUI thread: whether it is running, now, work that the thread threadKey handed to
// RunOnGuiThread and waits for. That thread is then stopped inside its call.
bool GuiServesThread(unsigned long long threadKey);

QWidget* WidgetFromHwnd(HWND window);
HWND HwndFromWidget(QWidget* widget);

// A command posted to a window (WM_COMMAND): delivered to the widget as a CommandEvent.
bool PostCommand(HWND window, int commandId);
int CommandEventType();
// The command number of a posted command event; -1 for any other event.
int CommandIdOf(const QEvent* event);

}  // namespace platform
