/*
 * Ends a bus server when its connection to the bus is lost, and claims its bus name. EndWithBus
 * creates a LossWatch, owned by the context, and connects it to the bus library's local
 * Disconnected signal. On that signal the watch prints the loss line through SayBusLost and then
 * runs the end callback. ClaimBusName asks for the name without queueing or replacement, and tells
 * a refusal apart from a lost connection. Both paths print through SayBusLost, whose process-wide
 * flag keeps the line to one, whichever notices first.
 */
#include "service/BusLoss.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

namespace wrapperservice {

namespace {

// The receiver of the bus library's local signal, which names a slot: a child of the context.
class LossWatch : public QObject {
  Q_OBJECT
 public:
  LossWatch(const char* program, std::function<void()> end, QObject* context)
      : QObject(context), program_(program), end_(std::move(end)) {}

 public slots:
  void Lost() {
    // A second Disconnected delivery returns here, so end_ runs at most once for each watch.
    if (lost_) return;
    lost_ = true;
    SayBusLost(program_.c_str());
    end_();
  }

 private:
  std::string program_;
  std::function<void()> end_;
  bool lost_ = false;
};

}  // namespace

void LeaveEventLoops() { QCoreApplication::exit(0); }

void SayBusLost(const char* program) {
  // Atomic, so two threads that see the loss together still print only one line.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) fprintf(stderr, "%s: connessione al bus di sessione perduta\n", program);
}

NameClaim ClaimBusName(const QDBusConnection& bus, const QString& name, const char* program) {
  if (QThread::currentThread()->loopLevel() == 0) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  QDBusConnection connection(bus);
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned = connection.interface()->registerService(
      name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
  if (owned.isValid()) {
    return owned.value() == QDBusConnectionInterface::ServiceRegistered ? NameClaim::Taken : NameClaim::HeldByAnother;
  }
  // A failed request counts as a lost bus only when the error says Disconnected or the connection
  // no longer reports itself connected; any other error is read as a refusal.
  if (owned.error().type() != QDBusError::Disconnected && connection.isConnected()) return NameClaim::HeldByAnother;
  SayBusLost(program);
  return NameClaim::BusLost;
}

void EndWithBus(const QDBusConnection& bus, const char* program, QObject* context, std::function<void()> end) {
  // Allocated on the heap and made a child of context, so context deletes it, and with it the
  // connection to the slot.
  auto* watch = new LossWatch(program, std::move(end), context);
  // An empty service matches the local signal whatever its sender; the slot is given by name,
  // which this connect overload takes.
  QDBusConnection(bus).connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                               QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), watch,
                               SLOT(Lost()));
}

}  // namespace wrapperservice

#include "BusLoss.moc"
