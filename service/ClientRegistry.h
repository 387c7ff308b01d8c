// Who is a client of the service: a bus connection that called Attach() or any method, until it
// calls Release() or leaves the bus. GUI thread only.
#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

class QDBusServiceWatcher;

namespace wrapperservice {

class ClientRegistry : public QObject {
  Q_OBJECT
 public:
  explicit ClientRegistry(const QDBusConnection& bus, QObject* parent = nullptr);

  void Touch(const QString& uniqueName);
  void Release(const QString& uniqueName);
  int Count() const { return int(clients_.size()); }
  QStringList Names() const { return clients_.values(); }

 signals:
  void CountChanged(int count);

 private:
  void Gone(const QString& uniqueName);

  QSet<QString> clients_;
  QDBusServiceWatcher* watcher_;
};

}  // namespace wrapperservice
