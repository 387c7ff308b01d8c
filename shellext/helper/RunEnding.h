// How a run of the menu ends from outside before it is done: the session's bus is lost, or a stop
// signal comes (SIGTERM, SIGINT, SIGHUP: a log-out sends them to every program of the session).
// Either way every wait for a server and every window of the helper's own ends at once as
// cancelled (all the thread's event loops end, and none starts again), and the run unwinds:
// what it reserved and made goes with it, and its last message goes to the error output.
//
// At a stop the helper first ends its own connection to the bus, as a lost bus would: the service
// and the viewer see their caller leave, close the windows they show for it and drop the call
// they run for it. That end is the helper's own doing and is not said as the loss of the bus.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <atomic>
#include <memory>

namespace shellext {

class RunEnding {
public:
    // Watches bus and catches the stop signals for as long as it lives. A log-out's SIGTERM and
    // SIGHUP together ask for one stop; a signal that comes when the stop is held up past its
    // grace by work that cannot be cut short ends the process at once (128 + the signal), its
    // working folder and the temporary files it was making removed first
    // (platform::CatchStopSignals). In a program that notes stop signals (NoteStopSignals), one
    // noted before it is acted on at its start, and one that comes after it is noted again.
    explicit RunEnding(const QDBusConnection& bus);
    ~RunEnding();
    RunEnding(const RunEnding&) = delete;
    RunEnding& operator=(const RunEnding&) = delete;

    // A stop signal came; asked from any thread.
    bool Stopped() const { return stopped_.load(); }

private:
    std::unique_ptr<QObject> lossWatch_;
    std::unique_ptr<QObject> signalWatch_;
    std::atomic<bool> stopped_{false};
};

// Notes the stop signals, and does nothing more, until a RunEnding catches them: the first thing
// the program does, so that a stop signal that comes before its run can hear it (or after the run
// ended on its own) neither ends it outright nor is lost. Also lets through the stop signals that
// the program was started with held.
void NoteStopSignals();

// Ends the connection under bus at once, whoever else still holds it, as the end of the bus would:
// the bus sees its unique name go, and this process's bus library reports the loss. False when
// the bus library does not offer the connection's socket.
bool LeaveBus(const QDBusConnection& bus);

}  // namespace shellext
