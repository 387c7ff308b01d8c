/*
 * Sets up, for out-of-process tests, a private installation copied from the staged build and a
 * private dbus-daemon with its own configuration and activation file, plus helpers that start,
 * read and reap child processes on that bus. The constructor copies files, exports the environment
 * and writes the library's configuration, then starts the bus, reads its address from a pipe and
 * opens the control connection that ServicePid and StopService rely on. Children are started with
 * posix_spawnp, with file actions that put pipe ends on fixed descriptors; ReadLine and ReadAll
 * read those pipes under a QDeadlineTimer. Teardown stops the service first, then drops the
 * connections, then ends Xvfb and the bus.
 */
#include "service/tests/ServiceBus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/KnownFolders.h"
#include "service/ServiceNames.h"
#include "testing/Files.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/peers/PeerProcess.h"

// Handed to posix_spawnp, so children inherit the current environment, including what Export and
// the constructor set with setenv.
extern char** environ;

namespace servicetest {

namespace fs = std::filesystem;

namespace {

// Parent folders are made first; overwrite_existing lets a copy replace a file left by an earlier
// run.
void CopyInto(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The strings are copied because posix_spawnp takes non-const char*; the copy keeps them alive
// during the call, and the pointer list ends with nullptr. The program is looked up in PATH; -1
// when the spawn fails.
pid_t SpawnWith(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Reads fd until it closes or the deadline passes.
std::string ReadAll(int fd, QDeadlineTimer deadline) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The remaining time is clamped at zero, so an expired deadline polls without blocking; a
    // time-out, a poll error, end of file or a read error ends the loop with what was read.
    const int ready = poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime())));
    if (ready <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

// The first line written to fd, without its end.
std::string ReadLine(int fd, QDeadlineTimer deadline) {
  std::string line;
  char c;
  while (!deadline.hasExpired()) {
    pollfd p{fd, POLLIN, 0};
    // One byte per read, so nothing past the newline is taken from the pipe: Caller::Answer later
    // reads the next line from the same descriptor that StartCaller read the name from.
    if (poll(&p, 1, int(deadline.remainingTime())) <= 0 || read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// Sends the signal to a child and waits for it to end.
void EndChild(pid_t pid, int signal) {
  kill(pid, signal);
  int status;
  // waitpid is retried only when a signal interrupted it, so the child is reaped; any other error
  // ends the loop.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// argc and argv are static because QCoreApplication keeps references to them for as long as it
// lives; the application is never deleted.
void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "service_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

int LogonWithKeyFile(const QDBusConnection& connection, const std::string& keyFile, const std::string& password,
                     const std::string& engine) {
  QDBusMessage logon = QDBusMessage::createMethodCall(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH,
                                                     wrapperservice::METHOD_INTERFACE, "Logon");
  // Arguments in order: engine, key file, password, and an empty fourth string; the call blocks
  // for up to 60 s.
  logon << QString::fromStdString(engine) << QString::fromStdString(keyFile) << QString::fromStdString(password) << QString();
  const QDBusMessage answer = connection.call(logon, QDBus::Block, 60000);
  // An error reply, including a time-out, gives -1; otherwise the reply's first argument as an
  // int.
  return answer.type() == QDBusMessage::ReplyMessage ? answer.arguments().value(0).toInt() : -1;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The time-out is scaled first; each pass handles events for at most 20 ms before done() is
  // checked again.
  QDeadlineTimer deadline(lumadex::testsupport::Scaled(timeout).count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

ServiceBus::ServiceBus(const std::string& config) {
  EnsureApplication();
  const fs::path stage = LUMADEX_STAGE_DIR;
  install_ = dir_ / "install";
  CopyInto(stage / "KDLWrapperService", fs::path(install_) / "KDLWrapperService");
  // owner_all is added so the copy can be run whatever mode the staged file had.
  fs::permissions(fs::path(install_) / "KDLWrapperService", fs::perms::owner_all, fs::perm_options::add);
  for (const auto& entry : fs::directory_iterator(stage))
    if (entry.path().extension() == ".so") CopyInto(entry.path(), fs::path(install_) / entry.path().filename());
  for (const auto& entry : fs::directory_iterator(stage / "plugins"))
    if (entry.path().extension() == ".so") CopyInto(entry.path(), fs::path(install_) / "plugins" / entry.path().filename());
  if (fs::exists(stage / "plugins/other/VtrCoreLocRes.cfg"))
    CopyInto(stage / "plugins/other/VtrCoreLocRes.cfg", fs::path(install_) / "plugins/other/VtrCoreLocRes.cfg");
  CopyInto(KDL_STAND_IN, fs::path(install_) / "plugins/other/KDL");
  fs::permissions(fs::path(install_) / "plugins/other/KDL", fs::perms::owner_all, fs::perm_options::add);

  // What the bus hands on to the service it starts.
  Export();
  // Export ran with address_ still empty, so it did not set DBUS_SESSION_BUS_ADDRESS; the
  // configuration is written before anything can start the service.
  WriteConfig(config);

  // The bus listens on a socket in this folder and activates from its own services folder and from
  // the per-user folder under DataFolder() that the registration switches write.
  const std::string busDir = dir_ / "bus";
  fs::create_directories(busDir + "/services");
  lumadex::testsupport::WriteFile(
      busDir + "/session.conf",
      "<busconfig><type>session</type><listen>unix:dir=" + busDir + "</listen><auth>EXTERNAL</auth>"
      "<servicedir>" + busDir + "/services</servicedir>"
      "<servicedir>" + DataFolder() + "/dbus-1/services</servicedir>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
      "<allow own=\"*\"/></policy>"
      // As a desktop's session bus allows: the protocol's own limits are the ones that count.
      "<limit name=\"max_incoming_bytes\">1000000000</limit><limit name=\"max_outgoing_bytes\">1000000000</limit>"
      "<limit name=\"max_message_size\">1000000000</limit>"
      "<limit name=\"max_replies_per_connection\">50000</limit></busconfig>");
  // Activation file: the bus starts Program() at the first call to BUS_NAME.
  lumadex::testsupport::WriteFile(busDir + "/services/" + wrapperservice::BUS_NAME + ".service",
                                  std::string("[D-BUS Service]\nName=") + wrapperservice::BUS_NAME +
                                      "\nExec=" + Program() + "\n");

  int fds[2];
  // O_CLOEXEC keeps the pipe out of other children; the dup2 onto descriptor 3 clears that flag on
  // the copy, so dbus-daemon writes its address there through --print-address=3.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  busPid_ = SpawnWith({"dbus-daemon", "--config-file=" + busDir + "/session.conf", "--nofork", "--print-address=3"},
                      &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that ReadLine sees end of file if the daemon exits before
  // printing.
  close(fds[1]);
  const std::string line = ReadLine(fds[0], QDeadlineTimer(10000));
  close(fds[0]);
  if (busPid_ < 0 || line.empty()) throw std::runtime_error("the private bus did not start");
  address_ = line;
  // Programs started from now on, and every connection made through Connect, use this bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  control_ = Connect();
}

void ServiceBus::KillBus() {
  // busPid_ is reset so that the destructor does not signal the daemon again.
  if (busPid_ <= 0) return;
  EndChild(busPid_, SIGKILL);
  busPid_ = -1;
}

void ServiceBus::Export() const {
  // The XDG folders point into the temporary folder, and the display variables are removed so that
  // Qt programs run without a display unless a caller sets them again after Export.
  setenv("XDG_DATA_HOME", DataFolder().c_str(), 1);
  setenv("XDG_CONFIG_HOME", ConfigFolder().c_str(), 1);
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  setenv("LUMADEX_REGISTRY_ROOT", (dir_ / "reg").c_str(), 1);
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
  if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

std::string ServiceBus::Display() {
  // A positive displayPid_ with an empty display_ means an earlier start gave no number; the empty
  // name is returned without starting another Xvfb.
  if (!display_.empty() || displayPid_ > 0) return display_;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // With -displayfd 3, Xvfb writes the display number it chose to descriptor 3.
  displayPid_ = SpawnWith({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  const std::string number = ReadLine(fds[0], QDeadlineTimer(20000));
  close(fds[0]);
  if (displayPid_ > 0 && !number.empty()) display_ = ":" + number;
  return display_;
}

bool ServiceBus::WindowShown(const std::string& title) {
  if (display_.empty()) return false;
  int status = -1;
  const std::string tree = lumadex::testsupport::RunTool({"xwininfo", "-display", display_, "-root", "-tree"}, &status);
  // xwininfo prints window names in double quotes, so the quoted title is searched for.
  return status == 0 && tree.find("\"" + title + "\"") != std::string::npos;
}

ServiceBus::~ServiceBus() {
  // The service is stopped first, while control_ still answers ServicePid; then the named
  // connections are dropped and Xvfb and the bus get SIGTERM.
  StopService(10s);
  for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
  if (displayPid_ > 0) EndChild(displayPid_, SIGTERM);
  if (busPid_ > 0) EndChild(busPid_, SIGTERM);
}

void ServiceBus::WriteConfig(const std::string& lines) {
  const std::string folder = DataFolder() + "/AllUsers";
  fs::create_directories(folder);
  // The file is named after the user; the PKCS#12 line always comes first, followed by the given
  // lines, with CRLF line ends.
  lumadex::testsupport::WriteFile(folder + "/" + platform::UserName() + "ConfigDb.cfg",
                                  "Plugins\\Pkcs12Plugin\\enabled=1\r\n" + lines);
}

QDBusConnection ServiceBus::Connect() {
  // The counter is shared by every ServiceBus in the process, so names stay unique, as Qt keys
  // connections by name; each name is kept for the disconnect in the destructor.
  static int made = 0;
  const QString name = QString("servicetest-%1").arg(++made);
  connections_ << name;
  return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
}

pid_t ServiceBus::ServicePid() {
  QDBusConnectionInterface* bus = control_.interface();
  if (!bus || !bus->isServiceRegistered(wrapperservice::BUS_NAME).value()) return 0;
  return pid_t(bus->servicePid(wrapperservice::BUS_NAME).value());
}

bool ServiceBus::StopService(std::chrono::milliseconds timeout) {
  const pid_t pid = ServicePid();
  // No owner of the name counts as already stopped.
  if (pid <= 0) return true;
  kill(pid, SIGTERM);
  return lumadex::testsupport::WaitForExit(pid, timeout);
}

pid_t ServiceBus::Spawn(const std::vector<std::string>& argv, const std::string& errorFile) {
  if (errorFile.empty()) return SpawnWith(argv, nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error goes to errorFile, created or truncated with mode 0600; standard output stays
  // inherited.
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = SpawnWith(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::unique_ptr<Caller> ServiceBus::StartCaller(const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
  int out[2];
  // A failed pipe gives a Caller with pid -1 and no output descriptor.
  if (pipe2(out, O_CLOEXEC) != 0) return std::make_unique<Caller>(-1, QString());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The caller's standard output goes to the pipe; its first line is its unique bus name, read
  // under the time-out, and the name stays empty when the spawn failed or no line came in time.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv{CALLER_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = SpawnWith(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  const std::string name = pid > 0 ? ReadLine(out[0], QDeadlineTimer(timeout.count())) : std::string();
  return std::make_unique<Caller>(pid, QString::fromStdString(name), out[0]);
}

Caller::~Caller() {
  Kill();
  // Kill reaps the child before its pipe is closed.
  if (out >= 0) close(out);
}

std::string Caller::Answer(std::chrono::milliseconds timeout) { return ReadLine(out, QDeadlineTimer(timeout.count())); }

void Caller::Kill() {
  if (pid <= 0) return;
  EndChild(pid, SIGKILL);
  pid = -1;
}

ProcessResult ServiceBus::Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv{Program()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = SpawnWith(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  ProcessResult result;
  QDeadlineTimer deadline(timeout.count());
  // Standard output is read to its end first, then standard error, both under the one deadline.
  result.out = ReadAll(out[0], deadline);
  result.err = ReadAll(err[0], deadline);
  close(out[0]);
  close(err[0]);
  if (pid <= 0) return result;
  // The exit wait gets what is left of the deadline; a child still running then is killed, and
  // waitpid reaps it either way.
  if (!lumadex::testsupport::WaitForExit(pid, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()))))
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace servicetest
