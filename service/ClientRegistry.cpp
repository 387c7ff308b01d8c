/*
 * Keeps two sets of connections. clients_ holds the clients, each with its count of unreleased
 * Attach calls. watched_ holds every connection that called, and the service watcher reports each
 * one's departure to Gone. A name leaves clients_ on its last Release or through Gone. It leaves
 * watched_ only through Gone, which also ends its watch.
 */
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
  // Starts at zero Attach calls, so Release on a name that only called still removes it: 0 becomes
  // -1, which is not above 0.
  clients_.insert(uniqueName, 0);
  emit CountChanged(Count());
  Watch(uniqueName);
}

void ClientRegistry::Watch(const QString& uniqueName) {
  if (watched_.contains(uniqueName)) return;
  watched_.insert(uniqueName);
  watcher_->addWatchedService(uniqueName);
  // A caller that left before the watch began would otherwise count for ever.
  StillOnBus(uniqueName);
}

bool ClientRegistry::StillOnBus(const QString& uniqueName) {
  if (!OnBus(uniqueName)) return false;
  QDBusConnectionInterface* bus = watcher_->connection().interface();
  // Without a bus interface the name is taken as still present rather than dropped.
  if (!bus || bus->isServiceRegistered(uniqueName).value()) return true;
  Gone(uniqueName);
  return false;
}

void ClientRegistry::Attach(const QString& uniqueName) {
  Touch(uniqueName);
  // The find guards an empty name, which Touch does not add; two Attach calls give 2, one Release
  // leaves 1 and a client.
  if (auto it = clients_.find(uniqueName); it != clients_.end()) ++*it;
}

void ClientRegistry::Release(const QString& uniqueName) {
  auto it = clients_.find(uniqueName);
  if (it == clients_.end()) return;
  if (--*it <= 0) Remove(uniqueName);
}

void ClientRegistry::Gone(const QString& uniqueName) {
  // Only a watched name goes on, so a repeated unregistration, or a StillOnBus after Gone, does
  // nothing.
  if (!watched_.remove(uniqueName)) return;
  watcher_->removeWatchedService(uniqueName);
  const bool wasClient = Remove(uniqueName);
  emit CallerGone(uniqueName);
  if (wasClient) emit LeftBus(uniqueName);
}

bool ClientRegistry::Remove(const QString& uniqueName) {
  if (!clients_.remove(uniqueName)) return false;
  emit CountChanged(Count());
  return true;
}

}  // namespace wrapperservice
