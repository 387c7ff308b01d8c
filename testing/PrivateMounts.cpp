/*
 * Makes bind mounts inside a forked child's own mount namespace. MakeBinds does the work in the
 * child, and any failure text comes back to the parent over a pipe to become the skip reason.
 * BindMountsUnavailable probes with no binds and an empty body. BindMountedCommand builds the same
 * setup as a shell command line for another program.
 */
#include "testing/PrivateMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumadex::testsupport {

namespace {

// In the child: a private copy of the mounts, then the binds; empty, or what failed.
std::string MakeBinds(const BindMounts& binds) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  // Every mount is made private first, so that binds made on a shared / do not propagate back to
  // the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount --make-rprivate /: ") + strerror(errno);
  for (const auto& [source, target] : binds)
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "mount --bind " + source + " " + target + ": " + strerror(errno);
  return {};
}

}  // namespace

MountedRun RunWithBindMounts(const BindMounts& binds, const std::function<int()>& body) {
  MountedRun run;
  int reason[2];
  // The parent reads to end-of-file: no text means the binds were made, because the child closes
  // its end before body runs.
  if (pipe2(reason, O_CLOEXEC) != 0) {
    run.skipped = std::string("pipe: ") + strerror(errno);
    return run;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(reason[0]);
    const std::string failed = MakeBinds(binds);
    if (!failed.empty()) {
      (void)!write(reason[1], failed.data(), failed.size());
      _exit(255);
    }
    close(reason[1]);
    // Only the low byte survives as an exit status. A failed bind also exits 255, but skipped is
    // then not empty.
    _exit(body() & 0xff);
  }
  close(reason[1]);
  char buffer[512];
  ssize_t got;
  // A read interrupted by a signal is retried rather than taken as the end.
  while ((got = read(reason[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) run.skipped.append(buffer, size_t(got));
  close(reason[0]);
  int status = 0;
  if (child < 0) {
    run.skipped = std::string("fork: ") + strerror(errno);
  } else if (waitpid(child, &status, 0) == child) {
    // A child ended by a signal reports 128 plus its number, as a shell does: SIGKILL (9) gives
    // 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

std::string BindMountsUnavailable() {
  return RunWithBindMounts({}, [] { return 0; }).skipped;
}

std::vector<std::string> BindMountedCommand(const BindMounts& binds, const std::string& program) {
  // The shell takes program as $0 and the pairs as $1 $2 and so on. It binds each pair, exits 125
  // at the first failure, then execs program in the same process.
  std::vector<std::string> command = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                      "program=$0; while [ $# -gt 0 ]; do mount --bind \"$1\" \"$2\" || exit 125; "
                                      "shift 2; done; exec \"$program\"",
                                      program};
  for (const auto& [source, target] : binds) {
    command.push_back(source);
    command.push_back(target);
  }
  return command;
}

}  // namespace lumadex::testsupport
