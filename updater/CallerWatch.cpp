/*
 * Tells whether the program that launched the update still runs, keeps its session-bus name owned
 * while its files are replaced, and starts it again. For a named caller, CallerRunning asks the
 * bus whether the name from CallerBusName has an owner before it scans /proc. Every probe that
 * gets no answer reports running.
 */
#include "updater/CallerWatch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

#include <climits>
#include <map>

#include "updater/TextFile.h"

namespace updatra {
namespace {

constexpr const char* BUS_PREFIX = "com.vantorel.Lumadex.";

// Programs whose bus name is not their file name; they are all bus servers.
const std::map<std::string, std::string>& BusServers() {
  // Keyed by program file name; a caller listed here is restarted through bus activation.
  static const std::map<std::string, std::string> table{{"KDLWrapperService", "QVWrapperService"}};
  return table;
}

// True when a process of this user runs program; also when /proc cannot be read.
bool ProcessRuns(const std::string& program) {
  DIR* proc = opendir("/proc");
  if (!proc) return true;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string dir = "/proc/" + pid;
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || info.st_uid != getuid()) continue;
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string exe(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // The kernel adds " (deleted)" to the exe link once a running program's file is removed or
    // replaced, as an update does, so it is cut before comparing.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (exe == program) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

std::string CallerBusName(const std::string& caller) {
  auto it = BusServers().find(caller);
  return BUS_PREFIX + (it == BusServers().end() ? caller : it->second);
}

bool CallerRunning(const std::string& folder, const std::string& caller) {
  // No caller named: nobody holds its name, so there is nothing to wait for.
  if (caller.empty()) return false;
  // A name that IsPlainName rejects is never probed and counts as running.
  if (!IsPlainName(caller)) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return true;
  QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QString::fromStdString(CallerBusName(caller)));
  // An invalid reply counts as running; only a definite no goes on to the process scan.
  if (!owned.isValid() || owned.value()) return true;
  std::string program = folder + "/" + caller;
  // The /proc exe links hold resolved paths, so folder/caller is resolved too, or compared raw
  // when resolving fails.
  std::string resolved = RealPathOf(program);
  return ProcessRuns(resolved.empty() ? program : resolved);
}

BusNameHold::BusNameHold(std::string name) : name_(std::move(name)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Held() stays false when the bus is down or the name cannot be acquired, and the destructor
  // then releases nothing.
  held_ = bus.isConnected() && bus.registerService(QString::fromStdString(name_));
}

BusNameHold::~BusNameHold() {
  if (held_) QDBusConnection::sessionBus().unregisterService(QString::fromStdString(name_));
}

bool RestartCaller(const std::string& folder, const std::string& caller) {
  if (!IsPlainName(caller)) return false;
  if (BusServers().count(caller)) {
    QDBusMessage start = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "StartServiceByName");
    // send reports only that the request was queued, not that the server started.
    start << QString::fromStdString(CallerBusName(caller)) << 0u;
    return QDBusConnection::sessionBus().send(start);
  }
  return QProcess::startDetached(QString::fromStdString(folder + "/" + caller), {}, QString::fromStdString(folder));
}

}  // namespace updatra
