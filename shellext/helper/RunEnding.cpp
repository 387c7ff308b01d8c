#include "shellext/helper/RunEnding.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include "clientkit/core/WorkingFolder.h"
#include "platform/StopSignals.h"
#include "service/BusLoss.h"

namespace shellext {

RunEnding::RunEnding(const QDBusConnection& bus) : lossWatch_(std::make_unique<QObject>())
{
    wrapperservice::EndWithBus(bus, "lumadex-shell", lossWatch_.get());
    platform::CatchStopSignals(
        &signalWatch_,
        [this, bus] {
            stopped_ = true;
            lossWatch_.reset();
            LeaveBus(bus);
            wrapperservice::LeaveEventLoops();
        },
        platform::RepeatedStop::ExitWhenHeldUp, [] { clientkit::RemoveHeldWorkingFolder(); });
}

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
