#include "service/ClientRegistry.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>

namespace wrapperservice {

ClientRegistry::ClientRegistry(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), watcher_(new QDBusServiceWatcher(this)) {
  watcher_->setConnection(bus);
  watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &ClientRegistry::Gone);
}

void ClientRegistry::Touch(const QString& uniqueName) {
  if (uniqueName.isEmpty() || clients_.contains(uniqueName)) return;
  clients_.insert(uniqueName);
  watcher_->addWatchedService(uniqueName);
  emit CountChanged(Count());
  // A caller that left before the watch began would otherwise count for ever.
  QDBusConnectionInterface* bus = watcher_->connection().interface();
  if (bus && !bus->isServiceRegistered(uniqueName).value()) Gone(uniqueName);
}

void ClientRegistry::Release(const QString& uniqueName) { Gone(uniqueName); }

void ClientRegistry::Gone(const QString& uniqueName) {
  if (!clients_.remove(uniqueName)) return;
  watcher_->removeWatchedService(uniqueName);
  emit CountChanged(Count());
}

}  // namespace wrapperservice
