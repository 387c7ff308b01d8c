// SIGTERM, SIGINT and SIGHUP brought into the event loop: the handler only writes a byte to a
// socket pair, and a notifier on the owner's thread reads it and asks the program to stop.
#pragma once
#include <functional>

class QObject;

namespace platform {

// What a signal that comes after the first does: nothing, or end the process at once (status
// 128 + the signal) for a program whose orderly stop may be held up by work it cannot cut short.
enum class RepeatedStop { Ignore, ExitAtOnce };

// Installs the handlers for the process; onStop runs once, on the owner's thread, at the first
// of the signals. The handlers go back to the default actions when owner is destroyed. False
// when the handlers are held by another owner or the socket pair cannot be made.
bool CatchStopSignals(QObject* owner, std::function<void()> onStop, RepeatedStop repeated = RepeatedStop::Ignore);

}  // namespace platform
