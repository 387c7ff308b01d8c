#include "client/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include "client/KdlApp.h"
#include "clientkit/core/BusFailureText.h"
#include "service/BusFailure.h"
#include "service/ReplyWait.h"

namespace kdl {

namespace {

const QString APPLICATION_INTERFACE = QStringLiteral("org.freedesktop.Application");
const QString NOT_FROM_KDL = QStringLiteral("I file si accettano soltanto da KDL avviato dallo stesso utente.");
// The running KDL, as a failure of the bus names it.
const QString RUNNING_KDL = QStringLiteral("il KDL già aperto");
// RequestName: fail instead of waiting in the name's queue; its answer when the name is ours.
constexpr uint DO_NOT_QUEUE = 4;
constexpr uint PRIMARY_OWNER = 1;

// Why the running KDL did not take the files: its own words when it refused them, otherwise what
// went wrong on the bus (a lost bus is lost for both).
QString Refusal(const QDBusPendingCall& call, int failure)
{
    const QDBusError error = call.error();
    if (error.type() == QDBusError::AccessDenied && !error.message().isEmpty()) return error.message();
    return clientkit::BusFailureText(failure, failure == wrapperbus::BUS_DISCONNECTED ? QString() : RUNNING_KDL);
}

bool SameFile(const QString& a, const QString& b)
{
    struct stat first, second;
    return stat(a.toUtf8().constData(), &first) == 0 && stat(b.toUtf8().constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

SingleInstance::SingleInstance(const QString& ownProgram) : ownProgram_(ownProgram)
{
}

SingleInstance::~SingleInstance()
{
    if (!owned_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(QString::fromLatin1(KDL_OBJECT_PATH));
    bus.unregisterService(QString::fromLatin1(KDL_BUS_NAME));
}

SingleInstance::Claimed SingleInstance::Claim(const QStringList& files, QString& refusal)
{
    refusal.clear();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return NO_BUS;
    // The answers are waited for in an event loop (nothing of the program is on show or on the bus
    // yet): the program has not run its event loop before, and a blocking wait would never be woken
    // when the bus is lost meanwhile; it would neither start nor end. A bus lost before the name
    // was settled is no bus.
    QDBusMessage request = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("RequestName"));
    request << QString::fromLatin1(KDL_BUS_NAME) << DO_NOT_QUEUE;
    QDBusPendingReply<uint> requested = bus.asyncCall(request);
    if (wrapperbus::WaitForReply(requested) != 0) return NO_BUS;
    if (requested.value() == PRIMARY_OWNER) {
        owned_ = true;
        bus.registerObject(QString::fromLatin1(KDL_OBJECT_PATH), this, QDBusConnection::ExportAllSlots);
        return OWNED;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(KDL_BUS_NAME),
                                                       QString::fromLatin1(KDL_OBJECT_PATH), APPLICATION_INTERFACE,
                                                       files.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
    if (!files.isEmpty()) {
        QStringList uris;
        for (const QString& file : files) uris << QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded);
        call << uris;
    }
    call << QVariantMap();
    QDBusPendingCall asked = bus.asyncCall(call);
    const int failure = wrapperbus::WaitForReply(asked);
    if (!files.isEmpty() && failure) refusal = Refusal(asked, failure);
    return OTHER_INSTANCE;
}

void SingleInstance::Activate(const QVariantMap&)
{
    if (!window_) return;
    if (window_->isMinimized()) window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void SingleInstance::Open(const QStringList& uris, const QVariantMap&)
{
    // Answered once the bus has said who is asking: anyone on the session bus can call.
    setDelayedReply(true);
    const QDBusMessage request = message();
    QDBusConnection bus = connection();
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("GetConnectionCredentials"));
    ask << request.service();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, request, uris, bus]() mutable {
        watcher->deleteLater();
        const QDBusPendingReply<QVariantMap> credentials = *watcher;
        if (credentials.isError() || !IsOwnProgram(credentials.value())) {
            bus.send(request.createErrorReply(QDBusError::AccessDenied, NOT_FROM_KDL));
            return;
        }
        bus.send(request.createReply());
        QStringList paths;
        for (const QString& uri : uris) {
            const QUrl url(uri);
            paths << (url.isLocalFile() ? url.toLocalFile() : uri);
        }
        Activate({});
        emit FilesHanded(paths);
    });
}

bool SingleInstance::IsOwnProgram(const QVariantMap& credentials) const
{
    bool known = false;
    const uint user = credentials.value(QStringLiteral("UnixUserID")).toUInt(&known);
    if (!known || user != getuid()) return false;
    const uint process = credentials.value(QStringLiteral("ProcessID")).toUInt(&known);
    return known && process != 0 && SameFile(QStringLiteral("/proc/%1/exe").arg(process), ownProgram_);
}

}  // namespace kdl
