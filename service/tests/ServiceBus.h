// The signing service as the desktop meets it, for out-of-process tests: an installation of
// the test's own (the service, the library, the staged engines and the main-client stand-in)
// and a private session bus on which the service is started by activation, with the
// environment of the test (own user folders, no display).
#pragma once
#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace servicetest {

using namespace std::chrono_literals;

struct ProcessResult {
  int status = -1;  // exit code, or -1 when it did not end normally
  std::string out;
  std::string err;
};

// A client process that sent one call (CallerClient), ended as a crash would when it goes.
struct Caller {
  Caller(pid_t pid, QString name, int out = -1) : pid(pid), name(std::move(name)), out(out) {}
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  // SIGKILL, and waited for.
  void Kill();
  // The line it writes once its answer came: the call's code, or "errore"; empty when none came in
  // time.
  std::string Answer(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  pid_t pid;
  QString name;  // its unique bus name; empty when its call did not reach the service
  int out;       // its standard output
};

class ServiceBus {
 public:
  // config: lines of the library's configuration (the PKCS#12 engine is switched on).
  explicit ServiceBus(const std::string& config = {});
  ~ServiceBus();
  ServiceBus(const ServiceBus&) = delete;
  ServiceBus& operator=(const ServiceBus&) = delete;

  const std::string& Install() const { return install_; }
  std::string Program() const { return install_ + "/KDLWrapperService"; }
  std::string DataFolder() const { return dir_ / "data"; }
  std::string ConfigFolder() const { return dir_ / "config"; }
  std::string Folder() const { return dir_.path; }
  const std::string& Address() const { return address_; }

  // Rewrites the library's configuration for the next start of the service.
  void WriteConfig(const std::string& lines);
  // A new connection of this process to the bus, under its own unique name.
  QDBusConnection Connect();
  // The service's process, 0 when the name has no owner.
  pid_t ServicePid();
  // Ends a running service (SIGTERM) and waits for it; false when it did not end.
  bool StopService(std::chrono::milliseconds timeout = 20s);
  // Runs the service's program with args on this bus and waits for it.
  ProcessResult Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s);
  // Starts a program on this bus without waiting; its pid. Its error output goes to errorFile
  // when one is named.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& errorFile = {});
  // Starts a caller with args (as CallerClient takes them) and waits until its call has reached
  // the service.
  std::unique_ptr<Caller> StartCaller(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 20s);
  // Ends the bus daemon at once, as a crash would; the bus cannot be used afterwards.
  void KillBus();
  // Makes this bus, and its user folders, the ones that programs started from now on use
  // (another ServiceBus made later took them over).
  void Export() const;
  // A display of its own (Xvfb, started at the first call and ended with the bus), for a
  // service whose windows are shown: its name (":N"), empty when none could be started.
  std::string Display();
  // Whether a window of that title is shown on Display().
  bool WindowShown(const std::string& title);

 private:
  TempDir dir_;
  std::string install_;
  std::string address_;
  pid_t busPid_ = -1;
  pid_t displayPid_ = -1;
  std::string display_;
  QDBusConnection control_{QString()};
  QStringList connections_;
};

// Processes this thread's events until done() holds; false on time-out.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// The Qt application of a test program (needed by its bus connections).
void EnsureApplication();

// The service's login with a PKCS#12 file, as a program with its own login dialog sends it: the
// service's answer (0 logged on), or -1 when the call itself failed.
int LogonWithKeyFile(const QDBusConnection& connection, const std::string& keyFile, const std::string& password,
                     const std::string& engine = "P12_ENGINE");

}  // namespace servicetest
