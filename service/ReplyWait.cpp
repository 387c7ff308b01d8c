/*
 * Turns a pending bus call into a result code by running a local event loop until the call
 * finishes.
 */
#include "service/ReplyWait.h"

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>

#include "service/BusFailure.h"

namespace wrapperbus {

int WaitForReply(QDBusPendingCall& call)
{
    if (!call.isFinished()) {
        QDBusPendingCallWatcher watcher(call);
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        if (!watcher.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // A call still open here means the loop was ended from outside before any answer came.
    if (!call.isFinished()) return BUS_DISCONNECTED;
    return call.isError() ? BusFailureCode(call.error()) : 0;
}

}  // namespace wrapperbus
