// A client of the service as a process of its own, for tests that end it as a crash would: sends
// one call and waits for its answer. Once the call has reached the service it writes its unique
// bus name on a line of standard output.
// Arguments: [--release] member argument..., an argument being i:<number> or s:<text>. With
// --release the call goes out between an Attach() and a Release(), as from a program that lets
// go of its object before the answer came.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "service/ServiceNames.h"

namespace {

QDBusMessage Call(const QString& member) {
  return QDBusMessage::createMethodCall(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH,
                                        wrapperservice::METHOD_INTERFACE, member);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t at = 0;
  const bool release = at < args.size() && args[at] == "--release";
  if (release) ++at;
  if (at >= args.size()) return 2;
  QDBusMessage call = Call(QString::fromStdString(args[at++]));
  for (; at < args.size(); ++at) {
    const std::string& a = args[at];
    if (a.rfind("i:", 0) == 0)
      call << std::stoi(a.substr(2));
    else if (a.rfind("s:", 0) == 0)
      call << QString::fromStdString(a.substr(2));
    else
      return 2;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return 2;
  if (release) bus.call(Call("Attach"), QDBus::Block, INT_MAX);
  QDBusPendingCall pending = bus.asyncCall(call, INT_MAX);
  // Answered in order behind the call: the call has reached the service.
  bus.call(Call("Error2String") << 1, QDBus::Block, INT_MAX);
  if (release) bus.call(Call("Release"), QDBus::Block, INT_MAX);
  printf("%s\n", qPrintable(bus.baseService()));
  fflush(stdout);
  pending.waitForFinished();
  return pending.isError() ? 1 : 0;
}
