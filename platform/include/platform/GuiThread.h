// Where the library's widgets live. Callers may have a GUI of their own (a Qt program), or none
// (a script, a Java program, a test): then a GUI thread is brought up when a display or
// QT_QPA_PLATFORM is available, and dialogs are refused otherwise.
#pragma once
#include <functional>

#include "platform/Hwnd.h"

class QWidget;
class QObject;
class QEvent;

namespace platform {

// Runs fn on the GUI thread and waits for it; false (fn not run) when no GUI can be had.
bool RunOnGuiThread(const std::function<void()>& fn);
bool GuiAvailable();

QWidget* WidgetFromHwnd(HWND window);
HWND HwndFromWidget(QWidget* widget);

// A command posted to a window (WM_COMMAND): delivered to the widget as a CommandEvent.
bool PostCommand(HWND window, int commandId);
int CommandEventType();
// The command number of a posted command event; -1 for any other event.
int CommandIdOf(const QEvent* event);

}  // namespace platform
