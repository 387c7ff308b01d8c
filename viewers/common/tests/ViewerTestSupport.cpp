/*
 * Test helpers for calling viewer objects and scripting their windows. ViewerCall addresses a
 * method call to the viewer's bus name, object path and IIVisualizzatore interface. Call sends
 * that message from the test's connection and runs a local event loop until the reply arrives,
 * which lets a viewer object on the same thread answer it. Post sends the same message without
 * waiting. ScriptedWindows::Preview records each request, then uses up the next scripted answer.
 */
#include "viewers/common/tests/ViewerTestSupport.h"

#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QTimer>

#include "clientkit/core/LockedDocuments.h"

namespace viewers::testsupport {

QDBusMessage ViewerCall(Viewer viewer, const QString& member, const QVariantList& args)
{
    const QString interface = QString::fromLatin1(BusName(viewer)) + QStringLiteral(".IIVisualizzatore");
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(BusName(viewer)),
                                                       QString::fromLatin1(VIEWER_OBJECT_PATH), interface, member);
    call.setArguments(args);
    return call;
}

bool ScriptedWindows::Preview(const PreviewRequest& request, PreviewAnswer& answer)
{
    // Recorded before the script is consulted, so refused previews appear in seen too, along with
    // the count of locked documents at that moment.
    seen.push_back({request, clientkit::LockedDocumentCount()});
    if (previews.empty()) return false;
    auto next = std::move(previews.front());
    previews.pop_front();
    return next(request, answer);
}

QDBusConnection CallerConnection(const QString& name)
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

QVariantList Call(const QDBusConnection& caller, Viewer viewer, const QString& member, const QVariantList& args)
{
    QDBusPendingCall pending = caller.asyncCall(ViewerCall(viewer, member, args), 60000);
    QDBusPendingCallWatcher watcher(pending);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // Waits only if no reply has arrived yet; the loop also serves the viewer object on this
    // thread.
    if (!watcher.isFinished()) loop.exec();
    // Any D-Bus error, the sixty-second timeout included, is reported as an empty list.
    if (pending.isError()) return {};
    return pending.reply().arguments();
}

void Post(const QDBusConnection& caller, Viewer viewer, const QString& member, const QVariantList& args)
{
    caller.asyncCall(ViewerCall(viewer, member, args), 60000);
}

}  // namespace viewers::testsupport
