#include "client/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "client/KdlApp.h"

namespace kdl {

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance()
{
    if (!owned_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(QString::fromLatin1(KDL_OBJECT_PATH));
    bus.unregisterService(QString::fromLatin1(KDL_BUS_NAME));
}

SingleInstance::Claimed SingleInstance::Claim(bool& activated)
{
    activated = false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return NO_BUS;
    const auto reply = bus.interface()->registerService(QString::fromLatin1(KDL_BUS_NAME),
                                                        QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        owned_ = true;
        bus.registerObject(QString::fromLatin1(KDL_OBJECT_PATH), this, QDBusConnection::ExportAllSlots);
        return OWNED;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(KDL_BUS_NAME),
                                                       QString::fromLatin1(KDL_OBJECT_PATH),
                                                       QStringLiteral("org.freedesktop.Application"),
                                                       QStringLiteral("Activate"));
    call << QVariantMap();
    activated = bus.call(call).type() == QDBusMessage::ReplyMessage;
    return OTHER_INSTANCE;
}

void SingleInstance::Activate(const QVariantMap&)
{
    if (!window_) return;
    if (window_->isMinimized()) window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

}  // namespace kdl
