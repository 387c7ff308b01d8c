#include "service/TestClient.h"

#include <QDBusConnection>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/MessageBox.h"
#include "service/BusFailure.h"
#include "service/ServiceNames.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"

namespace wrapperservice {

namespace {

void Box(const std::string& text) { platform::ShowMessageBox(nullptr, text, "cli", platform::MB_OK); }

int Failed(int code) {
  printf("Failed to find the meaning of life, result is %08X\n", unsigned(code));
  fflush(stdout);
  Box("fine");
  return 0;
}

}  // namespace

int RunTestClient() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return Failed(wrapperbus::BUS_DISCONNECTED);
  ComVantorelLumadexIQVWrapperComInterface service(BUS_NAME, OBJECT_PATH, bus);
  // The service may ask the user for a PIN or for recipients: no time-out.
  service.setTimeout(INT_MAX);
  service.Attach().waitForFinished();

  QDBusPendingReply<int> logon = service.Logon({}, {}, {}, {});
  logon.waitForFinished();
  if (logon.isError()) return Failed(wrapperbus::BusFailureCode(logon.error()));

  QDBusPendingReply<QByteArray, QString, int> created = service.P7CreateBuffer("testsign", 1, {}, 0, 0, 0, 1);
  created.waitForFinished();
  QDBusPendingReply<QByteArray, QString, int> opened =
      service.P7OpenBuffer(created.isError() ? QByteArray() : created.argumentAt<0>(), {}, 0, 1);
  opened.waitForFinished();
  if (opened.isError()) return -1;

  char text[64];
  snprintf(text, sizeof text, "The meaning of life is %ld\n", long(service.lastErrorCode()));
  Box(text);
  service.Release().waitForFinished();
  Box("fine");
  return 0;
}

}  // namespace wrapperservice
