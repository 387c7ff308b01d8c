#include "fuzz/BusCalls.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/KnownFolders.h"
#include "platform/ResourceLibrary.h"
#include "testing/peers/SessionBusPeer.h"

extern char** environ;

namespace fuzzsupport {

namespace {

constexpr int MAX_CALLS = 16;
constexpr int ANSWER_TIMEOUT_MS = 60000;
constexpr const char* SIGNING_SERVICE_NAME = "com.vantorel.Lumadex.QVWrapperService";
// How much of the signing service's log a run shows when the service died (its last part).
constexpr long SERVICE_LOG_SHOWN = 1 << 20;

// The signing service program this process started, while it runs.
pid_t servicePid = -1;

// The input, read front to back; past its end every value is zero or empty.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return pos_ >= size_; }
  uint8_t Byte() { return AtEnd() ? 0 : data_[pos_++]; }
  uint32_t Uint32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t(Byte()) << (8 * i);
    return value;
  }
  QByteArray Bytes() {
    size_t length = Byte();
    length |= size_t(Byte()) << 8;
    length = std::min(length, size_ - std::min(pos_, size_));
    QByteArray bytes(reinterpret_cast<const char*>(data_ + pos_), qsizetype(length));
    pos_ += length;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Every window a call shows ends at once, as a person closing it would end it.
void CloseWindows() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    if (auto* dialog = qobject_cast<QDialog*>(window))
      dialog->reject();
    else
      window->close();
  }
}

QString Confined(const QByteArray& raw) {
  QStringList parts;
  for (const QString& part : QString::fromUtf8(raw).split(QLatin1Char('/'), Qt::SkipEmptyParts))
    if (part != QLatin1String(".") && part != QLatin1String("..")) parts << part;
  return parts.isEmpty() ? FilesFolder() : FilesFolder() + QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

// The fixed documents of data/bus/, written again so that a wipe or an overwrite by the last
// input does not change what the next one finds.
void RefillFiles() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path folder = FilesFolder().toStdString();
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  fs::copy(DataFolder() + "/bus", folder, fs::copy_options::recursive, ignored);
}

struct Process {
  QApplication* application = nullptr;
  lumadex::testsupport::SessionBusPeer* bus = nullptr;
  QDBusConnection* server = nullptr;
  QTimer* closer = nullptr;
};

Process& Started() {
  static Process process;
  if (process.server) return process;
  const std::string scratch = ScratchFolder();
  setenv("HOME", (scratch + "/home").c_str(), 1);
  std::filesystem::create_directories(scratch + "/home");
  std::filesystem::create_directories(scratch + "/runtime");
  std::filesystem::permissions(scratch + "/runtime", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (scratch + "/runtime").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Addresses come from the input: nothing may leave this machine. A network namespace of its
  // own where allowed (the bus is a socket in the file system); curl's requests go to a closed
  // port of this machine either way.
  unshare(CLONE_NEWNET);
  for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    setenv(proxy, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // The library's configuration of this user: the software key engine on, and no key anywhere.
  const std::string config = scratch + "/data/AllUsers";
  std::filesystem::create_directories(config);
  QFile file(QString::fromStdString(config + "/" + platform::UserName() + "ConfigDb.cfg"));
  if (!file.open(QIODevice::WriteOnly) || file.write("Plugins\\Pkcs12Plugin\\enabled=1\r\n") < 0)
    Fail("the library's configuration cannot be written");
  file.close();

  static int argc = 1;
  static char name[] = "lumadex-fuzz";
  static char* argv[] = {name, nullptr};
  process.application = new QApplication(argc, argv);
  process.application->setQuitOnLastWindowClosed(false);
  platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR});
  qDBusRegisterMetaType<QList<int>>();
  // The daemon goes when the process ends. Its folder lies in the scratch folder, which the fuzz
  // runner removes also after a finding that ended the process without its exit handlers.
  process.bus = new lumadex::testsupport::SessionBusPeer({}, scratch);
  std::atexit([] {
    delete Started().bus;
    Started().bus = nullptr;
  });
  process.server = new QDBusConnection(
      QDBusConnection::connectToBus(QString::fromStdString(process.bus->Address()), QStringLiteral("fuzz-server")));
  if (!process.server->isConnected()) Fail("no connection to the private bus");
  process.closer = new QTimer;
  process.closer->setInterval(5);
  QObject::connect(process.closer, &QTimer::timeout, &CloseWindows);
  process.closer->start();
  return process;
}

std::string ServiceLog() { return ScratchFolder() + "/service.log"; }

// A signing service that died (a signal, or a status other than 0) stops the run as a crash of
// the input under which it was found gone, with what it wrote (a sanitizer's report among it)
// on this process's error output: the scratch folder that holds its log goes with the run.
// One that ended on its own, idle, is left alone.
void CheckSigningServiceProgram() {
  int status = 0;
  if (servicePid <= 0 || waitpid(servicePid, &status, WNOHANG) != servicePid) return;
  servicePid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (FILE* log = fopen(ServiceLog().c_str(), "rb")) {
    fprintf(stderr, "--- the signing service's log (%s) ---\n", ServiceLog().c_str());
    if (fseek(log, -SERVICE_LOG_SHOWN, SEEK_END) != 0) rewind(log);
    char buffer[8192];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, log)) > 0;) fwrite(buffer, 1, n, stderr);
    fclose(log);
    fprintf(stderr, "--- end of the signing service's log ---\n");
  }
  const std::string what = WIFSIGNALED(status)
                               ? "the signing service died of signal " + std::to_string(WTERMSIG(status))
                               : "the signing service ended with status " + std::to_string(WEXITSTATUS(status));
  Fail(what.c_str());
}

QVariant Argument(Reader& in, const BusArgument& argument, const QStringList& paths) {
  const bool path = paths.contains(argument.name);
  if (argument.type == QLatin1String("i")) return int(in.Uint32());
  if (argument.type == QLatin1String("u")) return uint(in.Uint32());
  if (argument.type == QLatin1String("s")) {
    const QByteArray bytes = in.Bytes();
    return path && !bytes.isEmpty() ? Confined(bytes) : QString::fromUtf8(bytes);
  }
  if (argument.type == QLatin1String("ay")) {
    const QByteArray bytes = in.Bytes();
    return path && bytes.startsWith('/') ? Confined(bytes).toUtf8() : bytes;
  }
  if (argument.type == QLatin1String("as")) {
    QStringList list;
    for (int n = in.Byte() % 9; n > 0; --n) {
      const QByteArray bytes = in.Bytes();
      list << (path && !bytes.isEmpty() ? Confined(bytes) : QString::fromUtf8(bytes));
    }
    return list;
  }
  if (argument.type == QLatin1String("ai")) {
    QList<int> list;
    for (int n = in.Byte() % 65; n > 0; --n) list << int(in.Uint32());
    return QVariant::fromValue(list);
  }
  Fail("an argument type the harness does not make");
}

}  // namespace

QDBusConnection& ServerBus() { return *Started().server; }

bool WaitFor(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

QString FilesFolder() { return QString::fromStdString(ScratchFolder()) + QStringLiteral("/files"); }

QList<BusMethod> ReadInterface(const QString& path, const QString& interfaceName) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) Fail("the introspection file cannot be read");
  QXmlStreamReader xml(&file);
  QList<BusMethod> methods;
  bool inside = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == QLatin1String("interface"))
      inside = xml.attributes().value(QLatin1String("name")) == interfaceName;
    else if (xml.isEndElement() && xml.name() == QLatin1String("interface"))
      inside = false;
    if (!inside || !xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("method")) {
      methods.append({xml.attributes().value(QLatin1String("name")).toString(), {}, {}});
    } else if (xml.name() == QLatin1String("arg") && !methods.isEmpty()) {
      const auto attributes = xml.attributes();
      const QString type = attributes.value(QLatin1String("type")).toString();
      if (attributes.value(QLatin1String("direction")) == QLatin1String("out"))
        methods.last().outSignature += type;
      else
        methods.last().in.append({attributes.value(QLatin1String("name")).toString(), type});
    }
  }
  if (xml.hasError() || methods.isEmpty()) Fail("no methods in the introspection file");
  return methods;
}

void StartSigningServiceProgram() {
  static bool started = false;
  if (started) return;
  Started();
  // The program of the fuzz build, headless: the environment an activated service gets. Its
  // leaks are not looked for (it ends with this process, by a signal); the caller's other
  // sanitizer options stay.
  std::vector<std::string> env;
  std::string sanitizer = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
      sanitizer = entry + ":";
    else if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
             entry.rfind("QT_QPA_PLATFORM=", 0) != 0)
      env.push_back(entry);
  }
  env.push_back(sanitizer + "detect_leaks=0");
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = std::string(LUMADEX_STAGE_DIR) + "/KDLWrapperService";
  const std::string log = ServiceLog();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  if (pid < 0) Fail("the signing service cannot be started");
  servicePid = pid;
  QDBusConnectionInterface* bus = ServerBus().interface();
  if (!WaitFor(
          [bus] {
            CheckSigningServiceProgram();
            return bus->isServiceRegistered(QLatin1String(SIGNING_SERVICE_NAME)).value();
          },
          60000))
    Fail("the signing service did not come up on the private bus");
  started = true;
}

BusCalls::BusCalls(const QString& interfaceFile, const QString& interfaceName, const QString& busName,
                   const QString& objectPath, QStringList pathArguments)
    : interfaceName_(interfaceName),
      busName_(busName),
      objectPath_(objectPath),
      pathArguments_(std::move(pathArguments)),
      methods_(ReadInterface(QStringLiteral(LUMADEX_SOURCE_DIR "/") + interfaceFile, interfaceName)) {
  Started();
}

void BusCalls::Run(const uint8_t* data, size_t size) {
  Process& process = Started();
  RefillFiles();
  static int callers = 0;
  const QString name = QStringLiteral("fuzz-caller-%1").arg(++callers);
  {
    QDBusConnection caller =
        QDBusConnection::connectToBus(QString::fromStdString(process.bus->Address()), name);
    if (!caller.isConnected()) Fail("no caller connection to the private bus");
    struct Pending {
      QDBusPendingCall call;
      QString outSignature;
      bool checked;
    };
    std::vector<Pending> pending;
    auto answered = [&pending] {
      for (const Pending& p : pending)
        if (!p.call.isFinished()) return false;
      return true;
    };
    auto collect = [&] {
      if (!WaitFor(answered, ANSWER_TIMEOUT_MS)) Fail("a call was never answered");
      for (const Pending& p : pending) {
        const QDBusMessage reply = p.call.reply();
        if (p.checked && reply.type() == QDBusMessage::ReplyMessage && reply.signature() != p.outSignature) {
          fprintf(stderr, "answered with %s instead of %s\n", qPrintable(reply.signature()),
                  qPrintable(p.outSignature));
          Fail("an answer of other types than the introspection file gives");
        }
      }
      pending.clear();
    };
    Reader in(data, size);
    for (int n = 0; n < MAX_CALLS && !in.AtEnd(); ++n) {
      const BusMethod& method = methods_[in.Byte() % methods_.size()];
      const uint8_t flags = in.Byte();
      QDBusMessage call = QDBusMessage::createMethodCall(busName_, objectPath_, interfaceName_, method.name);
      QVariantList arguments;
      for (const BusArgument& argument : method.in) arguments << Argument(in, argument, pathArguments_);
      const bool wrongArity = flags & 2;
      if (wrongArity && arguments.isEmpty())
        arguments << 0;
      else if (wrongArity)
        arguments.removeLast();
      call.setArguments(arguments);
      pending.push_back({caller.asyncCall(call, ANSWER_TIMEOUT_MS), method.outSignature, !wrongArity});
      if (!(flags & 1)) collect();
    }
    collect();
  }
  QDBusConnection::disconnectFromBus(name);
  // Windows a call left behind go now, not with the next input.
  CloseWindows();
  QCoreApplication::processEvents();
  CheckSigningServiceProgram();
}

}  // namespace fuzzsupport
