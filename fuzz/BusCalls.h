// Bus servers under the fuzzer: one private session bus for the whole process, the server object
// registered on a connection of this process, and each input turned into method calls made from
// a connection of its own, built from the server's introspection file. The object runs on this
// thread, so every call is waited for in a local event loop, which also closes every window a
// call shows (a dialog is rejected, any other window closed): nothing waits for a person.
//
// An input is a series of calls: a byte choosing the method (in the file's order), a byte of
// flags (bit 0: the next call goes out before this one is answered; bit 1: the last in-argument
// is left out, or one too many given to a member without any), then each in-argument: i and u as
// 4 bytes little-endian, s and ay as a 2-byte little-endian length and their bytes, as and ai as
// a count byte and their elements. Arguments the input does not reach are zero or empty.
// fuzz/seeds/bus_calls.py writes inputs in this form.
//
// Paths: every argument named as a path (and every ay of those names that begins with '/') is
// moved into a folder of the scratch folder, its "." and ".." parts dropped, so that nothing a
// server opens, writes or wipes lies outside it; that folder is filled again before each input
// with the fixed documents of data/bus/.
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fuzzsupport {

struct BusArgument {
  QString name;
  QString type;
};

struct BusMethod {
  QString name;
  QList<BusArgument> in;
  QString outSignature;
};

// The methods of interfaceName in the introspection file at path; the run stops when there are
// none.
QList<BusMethod> ReadInterface(const QString& path, const QString& interfaceName);

// Starts, once, the application (offscreen), the private bus and the connection the servers are
// registered on; every call of this process's targets goes through them.
QDBusConnection& ServerBus();

// Starts, once, the signing service as a program of the fuzz build on the private bus (headless,
// without keys), for the servers that are its clients; the run stops when it does not come up,
// and after an input when it died meanwhile (its log shown on the error output).
void StartSigningServiceProgram();

// Where argument paths lead.
QString FilesFolder();

// Processes this thread's events until done() holds; false after ms.
bool WaitFor(const std::function<bool()>& done, int ms);

class BusCalls {
 public:
  // interfaceFile: the server's introspection file under the source tree.
  BusCalls(const QString& interfaceFile, const QString& interfaceName, const QString& busName,
           const QString& objectPath, QStringList pathArguments);

  // Makes the input's calls from a new connection, waits for every answer and leaves the bus.
  // The run stops when a call is never answered, or answered with other types than its
  // introspection promises, or when the signing service program died.
  void Run(const uint8_t* data, size_t size);

 private:
  QString interfaceName_;
  QString busName_;
  QString objectPath_;
  QStringList pathArguments_;
  QList<BusMethod> methods_;
};

}  // namespace fuzzsupport

// The entry points of a bus target: start() publishes its servers before the first input, so
// that no input is timed with their start.
#define LUMADEX_BUS_FUZZ_TARGET(start)                                          \
  namespace {                                                                   \
  fuzzsupport::BusCalls* busCalls = nullptr;                                    \
  }                                                                             \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                          \
    busCalls = (start);                                                         \
    return 0;                                                                   \
  }                                                                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {     \
    busCalls->Run(data, size);                                                  \
    return 0;                                                                   \
  }
