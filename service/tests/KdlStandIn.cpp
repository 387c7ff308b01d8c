// A stand-in for the main signing client, for the service's tests until the real one exists. It
// keeps what the service relies on: one instance per session, the client temporary folder made
// at start, and an orderly end (exit 0) on the service's close message. Like every client it
// attaches to the service and releases it at the end.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>

#include "platform/KnownFolders.h"
#include "service/ServiceNames.h"

namespace {

const char* const STAND_IN_NAME = "com.vantorel.Lumadex.KDL";

class CloseListener : public QObject {
  Q_OBJECT
 public slots:
  void OnClose() { QCoreApplication::quit(); }
};

QDBusMessage ServiceCall(const char* member) {
  return QDBusMessage::createMethodCall(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH,
                                        wrapperservice::METHOD_INTERFACE, member);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return 1;
  const auto owned = bus.interface()->registerService(STAND_IN_NAME, QDBusConnectionInterface::DontQueueService,
                                                      QDBusConnectionInterface::DontAllowReplacement);
  if (owned.value() != QDBusConnectionInterface::ServiceRegistered) return 0;
  QDir().mkpath(QString::fromStdString(platform::LocalAppDataFolder() + "/KDL/temp"));

  CloseListener listener;
  bus.connect(wrapperservice::BUS_NAME, QString(), wrapperservice::DESKTOP_INTERFACE, wrapperservice::CLOSE_MESSAGE,
              &listener, SLOT(OnClose()));
  bus.call(ServiceCall("Attach"));
  const int result = app.exec();
  bus.call(ServiceCall("Release"), QDBus::NoBlock);
  return result;
}

#include "KdlStandIn.moc"
