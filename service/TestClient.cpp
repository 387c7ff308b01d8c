#include "service/TestClient.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/MessageBox.h"
#include "service/BusFailure.h"
#include "service/ReplyWait.h"
#include "service/ServiceNames.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"

namespace wrapperservice {

namespace {

void Box(const std::string& text) { platform::ShowMessageBox(nullptr, text, "cli", platform::MB_OK); }

int Failed(int code) {
  printf("Failed to find the meaning of life, result is %08X\n", unsigned(code));
  fflush(stdout);
  Box("fine");
  return 1;
}

// The service's last result code; 0 when it cannot be read.
int LastErrorCode(ComVantorelLumadexIQVWrapperComInterface& service) {
  QDBusMessage get = QDBusMessage::createMethodCall(service.service(), service.path(),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << service.interface() << QStringLiteral("LastErrorCode");
  QDBusPendingReply<QDBusVariant> value = service.connection().asyncCall(get);
  return wrapperbus::WaitForReply(value) == 0 ? value.value().variant().toInt() : 0;
}

}  // namespace

int RunTestClient() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return Failed(wrapperbus::BUS_DISCONNECTED);
  ComVantorelLumadexIQVWrapperComInterface service(BUS_NAME, OBJECT_PATH, bus);
  // The service may ask the user for a PIN or for recipients: no time-out. Each answer is waited
  // for in an event loop: a blocking wait is never woken when the bus is lost meanwhile.
  service.setTimeout(INT_MAX);
  QDBusPendingCall attach = service.Attach();
  wrapperbus::WaitForReply(attach);

  QDBusPendingReply<int> logon = service.Logon({}, {}, {}, {});
  if (const int failure = wrapperbus::WaitForReply(logon)) return Failed(failure);

  QDBusPendingReply<QByteArray, QString, int> created = service.P7CreateBuffer("testsign", 1, {}, 0, 0, 0, 1);
  const bool notCreated = wrapperbus::WaitForReply(created) != 0;
  QDBusPendingReply<QByteArray, QString, int> opened =
      service.P7OpenBuffer(notCreated ? QByteArray() : created.argumentAt<0>(), {}, 0, 1);
  if (wrapperbus::WaitForReply(opened) != 0) return 1;

  char text[64];
  snprintf(text, sizeof text, "The meaning of life is %ld\n", long(LastErrorCode(service)));
  Box(text);
  QDBusPendingCall release = service.Release();
  wrapperbus::WaitForReply(release);
  Box("fine");
  return 0;
}

}  // namespace wrapperservice
