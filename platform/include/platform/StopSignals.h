// SIGTERM, SIGINT and SIGHUP brought into the event loop: the handler only writes a byte to a
// socket pair, and a notifier on the owner's thread reads it and asks the program to stop.
#pragma once
#include <signal.h>

#include <chrono>
#include <functional>

class QObject;

namespace platform {

// The signals that ask a program to stop. A terminal that goes away (SIGHUP) asks it as much as a
// kill or Ctrl+C does; a log-out sends them to every program of the session.
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// What a signal that comes after the first does: nothing, or, for a program whose orderly stop
// may be held up by work it cannot cut short, end the process (status 128 + the signal) once the
// stop has had STOP_GRACE and is still not done. Within the grace it asks for the stop under way
// and does nothing more: a log-out sends SIGTERM and SIGHUP together, and they end the program
// as SIGTERM alone does.
enum class RepeatedStop { Ignore, ExitWhenHeldUp };

// Long enough for an orderly stop to remove what the program made; a person's second Ctrl+C after
// it ends a stop that is held up.
inline constexpr std::chrono::milliseconds STOP_GRACE{3000};

// Installs the handlers for the process; onStop runs once, on the owner's thread, at the first
// of the signals. With ExitWhenHeldUp, beforeExit (when given) runs right before a repeated
// signal ends the process, on a thread of its own, since the owner's thread may be the one that
// is held up: it removes what the program made in the folders it shares with others, and may
// touch nothing that thread changes without a lock. When owner is destroyed the signals get back
// the actions they had before (the default ones, or a program's own), unless a stop has begun: the program is then ending, and a
// repeated signal goes on doing what it did (with nothing left to run before an exit). False
// when the handlers are held by another owner or the socket pairs cannot be made.
bool CatchStopSignals(QObject* owner, std::function<void()> onStop, RepeatedStop repeated = RepeatedStop::Ignore,
                      std::function<void()> beforeExit = {});

}  // namespace platform
