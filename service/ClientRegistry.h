// Who is a client of a bus server: a bus connection that called Attach() or any method, until it
// released every Attach() or left the bus. Attach() is counted per connection, because several
// client objects of one program share its connection. A connection that called is watched until
// it leaves the bus, released or not: calls of its may still wait for their turn. GUI thread only.
#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QHash>
#include <QSet>
#include <QString>

class QDBusServiceWatcher;

namespace wrapperservice {

class ClientRegistry : public QObject {
  Q_OBJECT
 public:
  explicit ClientRegistry(const QDBusConnection& bus, QObject* parent = nullptr);

  // A call of any member: the connection counts as a client from now on.
  void Touch(const QString& uniqueName);
  void Attach(const QString& uniqueName);
  // Drops one Attach(); the connection stops being a client when none is left.
  void Release(const QString& uniqueName);
  int Count() const { return int(clients_.size()); }
  QStringList Names() const { return clients_.keys(); }
  // Whether a connection that called is still on the bus, as far as its watch has told.
  bool OnBus(const QString& uniqueName) const { return watched_.contains(uniqueName); }
  // The same, asked of the bus now: a connection that left before its watch told is gone from
  // here on (CallerGone, LeftBus), as if the watch had told.
  bool StillOnBus(const QString& uniqueName);

 signals:
  void CountChanged(int count);
  // The connection left the bus while it was a client.
  void LeftBus(const QString& uniqueName);
  // A connection that called left the bus, a client then or not.
  void CallerGone(const QString& uniqueName);

 private:
  void Watch(const QString& uniqueName);
  void Gone(const QString& uniqueName);
  bool Remove(const QString& uniqueName);

  QHash<QString, int> clients_;  // connection -> its Attach() calls not yet released
  QSet<QString> watched_;
  QDBusServiceWatcher* watcher_;
};

}  // namespace wrapperservice
