// A client of the service as a process of its own, for tests that end it as a crash would: sends
// one call and waits for its answer. Once the call has reached the service it writes its unique
// bus name on a line of standard output, and once the answer came, the answer's last value (the
// call's code) on the next, or "errore" for an error; then it ends, as a one-shot caller does.
// Arguments: [--release] [--stay] member argument..., an argument being i:<number> or s:<text>.
// With --release the call goes out between an Attach() and a Release(), as from a program that
// lets go of its object before the answer came; with --stay it stays on the bus after the answer
// until it is ended.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <unistd.h>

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
  const bool stay = at < args.size() && args[at] == "--stay";
  if (stay) ++at;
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
  const QDBusMessage answer = pending.reply();
  const QVariantList values = answer.arguments();
  if (answer.type() == QDBusMessage::ReplyMessage && !values.isEmpty())
    printf("%d\n", values.last().toInt());
  else
    printf("errore\n");
  fflush(stdout);
  while (stay) pause();
  return pending.isError() ? 1 : 0;
}
