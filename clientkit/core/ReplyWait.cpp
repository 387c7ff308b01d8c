/*
 * Waits for a pending bus call in a nested event loop that skips user input, then turns the
 * outcome into 0 or a bus failure code.
 */
#include "clientkit/core/ReplyWait.h"

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>

#include "service/BusFailure.h"

namespace clientkit {

int WaitForReply(QDBusPendingCall& call)
{
    if (!call.isFinished()) {
        QDBusPendingCallWatcher watcher(call);
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        if (!watcher.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // A call that is still unfinished once the loop returns got no reply, so it is reported as a
    // disconnected bus.
    if (!call.isFinished()) return wrapperbus::BUS_DISCONNECTED;
    return call.isError() ? wrapperbus::BusFailureCode(call.error()) : 0;
}

}  // namespace clientkit
