// One client of the load test as its own process: sends all its calls at once, checks that each
// answer is its own, and leaves its envelopes in a folder for openssl to verify.
// Arguments: index calls folder envelope document content. Exit status 0 when every answer was
// right; the wrong ones are named on standard error.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>

#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "service/ServiceNames.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"

namespace {

// Returns an empty array when the file cannot be opened; main treats an empty envelope as a bad
// start (exit 2).
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Exit 2 means the client could not run, which keeps it apart from 1, meaning some answers were
  // wrong.
  if (argc != 7) return 2;
  const int index = atoi(argv[1]);
  const int calls = atoi(argv[2]);
  const QString folder = QString::fromLocal8Bit(argv[3]);
  const QByteArray envelope = ReadAll(QString::fromLocal8Bit(argv[4]));
  const QString document = QString::fromLocal8Bit(argv[5]);
  const QByteArray content = argv[6];

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || envelope.isEmpty()) return 2;
  ComVantorelLumadexIQVWrapperComInterface service(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, bus);
  // An unlimited timeout, so that slow answers under load are judged on their content and never
  // count as timeouts.
  service.setTimeout(INT_MAX);

  std::map<int, QString> texts;
  std::vector<QDBusPendingCall> pending;
  std::vector<std::function<bool()>> checks;
  // Every call is sent before any answer is awaited. i % 4 cycles through four kinds, so calls=8
  // sends two of each.
  for (int i = 0; i < calls; ++i) {
    const QByteArray mine = QByteArray("client ") + QByteArray::number(index) + " call " + QByteArray::number(i);
    switch (i % 4) {
      case 0: {
        auto r = service.P7CreateBuffer(mine, 0, {}, 0, 0, 0, 1);
        pending.push_back(r);
        const QString path = folder + QString("/%1-%2.p7m").arg(index).arg(i);
        // Passes when the third value is 0 and the whole first value is written to
        // folder/<index>-<i>.p7m, e.g. 3-4.p7m, for openssl to check later.
        checks.push_back([r, path] {
          if (r.isError() || r.argumentAt<2>() != 0) return false;
          QFile out(path);
          return out.open(QIODevice::WriteOnly) && out.write(r.argumentAt<0>()) == r.argumentAt<0>().size();
        });
        break;
      }
      case 1: {
        auto r = service.P7OpenBuffer(envelope, {}, 0, 0);
        pending.push_back(r);
        checks.push_back([r, content] {
          const int code = r.isError() ? -1 : r.argumentAt<2>();
          // An error counts as code -1. Two codes pass, and the unpacked bytes must equal the
          // content argument.
          return (code == 0 || code == 20127) && r.argumentAt<0>() == content;
        });
        break;
      }
      case 2: {
        // The code lies in 20100–20129 and is shifted per client: index 2, calls 10 and i 6 give
        // (20+6)%30=26, so 20126.
        const int code = 20100 + (index * calls + i) % 30;
        // A code's first use asks for its text once and waits, then caches it. Every later answer
        // for that code must match this cached text, which must not be empty.
        if (!texts.count(code)) {
          auto text = service.Error2String(code);
          text.waitForFinished();
          texts[code] = text.isError() ? QString() : text.value();
        }
        auto r = service.Error2String(code);
        pending.push_back(r);
        const QString expected = texts[code];
        checks.push_back([r, expected] { return !r.isError() && !expected.isEmpty() && r.value() == expected; });
        break;
      }
      default: {
        // Alternates by i+index between the document and an empty path, each with its own expected
        // fourth value.
        const bool real = (i + index) % 2 == 0;
        auto r = service.GetFileTypeP7(real ? document : QString());
        pending.push_back(r);
        checks.push_back([r, real] { return !r.isError() && r.argumentAt<3>() == (real ? 20102 : 9999); });
        break;
      }
    }
  }
  // Each check reads its call's reply, so every call must finish first.
  for (QDBusPendingCall& call : pending) call.waitForFinished();
  int wrong = 0;
  // checks and pending were filled together, so n is the index of the call that failed.
  for (size_t n = 0; n < checks.size(); ++n)
    if (!checks[n]()) {
      ++wrong;
      fprintf(stderr, "client %d: call %zu wrong %s\n", index, n,
              pending[n].isError() ? qPrintable(pending[n].error().message()) : "");
    }
  return wrong == 0 ? 0 : 1;
}
