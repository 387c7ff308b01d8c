// Libreria: the registration of the suite's components that an update replaces, loaded by the
// update program by absolute path. A suite server registers and unregisters itself through its
// own switches; the toolkit's Python module is made importable by a .pth file in the user's
// site folder. Any other file has nothing to register and is never run. Both functions return 0
// on success.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"

extern char** environ;

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* TOOLKIT_MODULE = "QVKDLToolkit";
constexpr const char* PTH_FILE = "lumadex.pth";

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Runs argv without a shell; its exit status, -1 when it did not run or did not exit.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  if (output && pipe(fds) == 0) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) close(fds[1]);
  if (output && fds[0] >= 0) {
    char chunk[512];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) output->append(chunk, static_cast<size_t>(n));
    close(fds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsToolkitModule(const std::string& path) { return NameOf(path).rfind(TOOLKIT_MODULE, 0) == 0; }

// The suite's bus servers by program file, with the switches they register themselves with for
// the current user.
struct SuiteServer {
  const char* program;
  const char* add;
  const char* remove;
};
constexpr SuiteServer SUITE_SERVERS[] = {
    {"KDLWrapperService", "/RegServerPerUser", "/UnregServerPerUser"},
    {"Batchor", "/RegServerPerUser", "/UnregServerPerUser"},
    {"Vedrix", "/RegServer", "/UnregServer"},
    {"Elvaris", "/RegServer", "/UnregServer"},
};

const SuiteServer* SuiteServerOf(const std::string& path) {
  for (const SuiteServer& server : SUITE_SERVERS)
    if (NameOf(path) == server.program) return &server;
  return nullptr;
}

// The interpreter's own answer, so that PYTHONUSERBASE and the version are respected.
std::string UserSiteFolder() {
  std::string folder;
  if (Run({PYTHON, "-c", "import site; print(site.getusersitepackages())"}, &folder) != 0) return "";
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
  return folder;
}

short Register(const char* path, bool add) {
  if (!path || !*path || path[0] != '/') return 1;
  std::string file = path;
  if (IsToolkitModule(file)) {
    std::string site = UserSiteFolder();
    if (site.empty()) return 1;
    std::string pth = site + "/" + PTH_FILE;
    if (!add) return (std::remove(pth.c_str()) == 0 || errno == ENOENT) ? 0 : 1;
    return platform::MakeDirectories(site) && platform::WriteFileAtomically(pth, FolderOf(file) + "\n") ? 0 : 1;
  }
  const SuiteServer* server = SuiteServerOf(file);
  if (!server) return 0;
  if (access(file.c_str(), X_OK) != 0) return 1;
  return Run({file, add ? server->add : server->remove}) == 0 ? 0 : 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) short SelfRegisterServer(const char* path) { return Register(path, true); }
__attribute__((visibility("default"))) short SelfUnRegisterServer(const char* path) { return Register(path, false); }

}
