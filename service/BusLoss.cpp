#include "service/BusLoss.h"

#include <QCoreApplication>
#include <QObject>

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
    if (lost_) return;
    lost_ = true;
    fprintf(stderr, "%s: connessione al bus di sessione perduta\n", program_.c_str());
    end_();
  }

 private:
  std::string program_;
  std::function<void()> end_;
  bool lost_ = false;
};

}  // namespace

void LeaveEventLoops() { QCoreApplication::exit(0); }

void EndWithBus(const QDBusConnection& bus, const char* program, QObject* context, std::function<void()> end) {
  auto* watch = new LossWatch(program, std::move(end), context);
  QDBusConnection(bus).connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                               QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), watch,
                               SLOT(Lost()));
}

}  // namespace wrapperservice

#include "BusLoss.moc"
