#include "viewers/common/ViewerObject.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <QTimer>

namespace viewers {

ViewerObject::ViewerObject(ViewerCore& core, wrapperservice::ClientRegistry& clients, QObject* parent)
    : QObject(parent), core_(core), clients_(clients)
{
    connect(&clients_, &wrapperservice::ClientRegistry::CountChanged, this, [this] { ForgetGoneCallers(); });
}

void ViewerObject::Attach()
{
    clients_.Touch(message().service());
}

void ViewerObject::Release()
{
    clients_.Release(message().service());
}

void ViewerObject::Later(Work work, bool storeResult)
{
    setDelayedReply(true);
    const QDBusMessage call = message();
    QDBusConnection bus = connection();
    clients_.Touch(call.service());
    QTimer::singleShot(0, this, [this, call, bus, work = std::move(work), storeResult]() mutable {
        const QPointer<ViewerObject> self(this);
        CallerValues values = values_.value(call.service());
        int result = 0;
        QVariantList outputs = work(values, result);
        if (!self) return;
        if (storeResult) values.lastError = result;
        // A caller that left while its call ran keeps nothing here.
        if (clients_.Names().contains(call.service())) {
            CallerValues& kept = values_[call.service()];
            kept = values;
        }
        outputs << result;
        bus.send(call.createReply(outputs));
    });
}

void ViewerObject::ForgetGoneCallers()
{
    const QStringList names = clients_.Names();
    for (auto it = values_.begin(); it != values_.end();) {
        if (names.contains(it.key())) ++it;
        else it = values_.erase(it);
    }
}

}  // namespace viewers
