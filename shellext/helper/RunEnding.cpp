#include "shellext/helper/RunEnding.h"

#include <QCoreApplication>

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>

#include "clientkit/core/WorkingFolder.h"
#include "platform/AtomicOutput.h"
#include "platform/StopSignals.h"
#include "service/BusLoss.h"

namespace shellext {

namespace {

// The last stop signal noted while no RunEnding caught them.
volatile sig_atomic_t notedStop = 0;

void NoteStop(int signal)
{
    notedStop = signal;
}

}  // namespace

void NoteStopSignals()
{
    struct sigaction action = {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : platform::STOP_SIGNALS) {
        sigaction(stop, &action, nullptr);
        sigaddset(&stops, stop);
    }
    // Whatever mask the program was started with, and whatever waits there already.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

RunEnding::RunEnding(const QDBusConnection& bus)
    : lossWatch_(std::make_unique<QObject>()), signalWatch_(std::make_unique<QObject>())
{
    wrapperservice::EndWithBus(bus, "lumadex-shell", lossWatch_.get());
    platform::CatchStopSignals(
        signalWatch_.get(),
        [this, bus] {
            stopped_ = true;
            lossWatch_.reset();
            LeaveBus(bus);
            wrapperservice::LeaveEventLoops();
        },
        platform::RepeatedStop::ExitWhenHeldUp, [] {
            clientkit::RemoveHeldWorkingFolder();
            platform::RemoveUnfinishedTemporaries();
        });
    // A stop noted before is the run's at once, before it asks or starts anything.
    if (const int noted = notedStop) {
        notedStop = 0;
        raise(noted);
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
}

// The handlers go back to what they were (CatchStopSignals): a stop signal that comes after a run
// that ended on its own is noted, and the run's end stands.
RunEnding::~RunEnding() = default;

bool LeaveBus(const QDBusConnection& bus)
{
    // Qt offers no call that ends a connection others still refer to, and the bus library's own
    // close must run on the thread that serves the connection: the socket is shut down instead,
    // and that thread meets its end as it would meet the bus's. The call is looked up where Qt
    // loaded the library.
    using GetSocket = unsigned (*)(void* connection, int* fd);
    const auto getSocket = reinterpret_cast<GetSocket>(dlsym(RTLD_DEFAULT, "dbus_connection_get_socket"));
    void* connection = bus.internalPointer();
    int fd = -1;
    if (!getSocket || !connection || !getSocket(connection, &fd) || fd < 0) return false;
    return shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace shellext
