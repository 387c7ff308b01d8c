/*
 * Starts a private dbus-daemon session bus in its own folder. It writes one activation .service
 * file per BusService, plus a configuration that listens on a Unix socket there with an open
 * policy. It then sets DBUS_SESSION_BUS_ADDRESS for this whole process, forks the daemon, and
 * waits for it to write its address to a pipe before returning. The destructor stops the daemon
 * with SIGTERM, using SIGKILL after STOP_TIMEOUT, and reaps it.
 */
#include "testing/peers/SessionBusPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "testing/peers/PeerProcess.h"
#include "testing/TimeScale.h"

extern char** environ;

namespace lumadex::testsupport {

namespace {
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);
}  // namespace

SessionBusPeer::SessionBusPeer(const std::vector<BusService>& services, const std::string& parent)
    : dir_(parent)
{
    const std::string socket = dir_ / "bus";
    mkdir((dir_ / "services").c_str(), 0700);
    for (const BusService& service : services) {
        std::ofstream file(dir_ / ("services/" + service.name + ".service"));
        file << "[D-BUS Service]\nName=" << service.name << "\nExec=";
        // The arguments are joined with single blanks: {"/usr/bin/x", "--a"} gives
        // "Exec=/usr/bin/x --a".
        for (size_t i = 0; i < service.argv.size(); ++i) file << (i ? " " : "") << service.argv[i];
        file << "\n";
    }
    std::ofstream(dir_ / "session.conf")
        << "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" << socket << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n  <servicedir>" << (dir_ / "services") << "</servicedir>\n"
        << "  <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n</busconfig>\n";

    // Activated services inherit the daemon's environment: they find the bus through it.
    address_ = "unix:path=" + socket;
    // The overwrite flag 1 replaces any address inherited from the test's own environment.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The daemon prints its address once it listens.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for dbus-daemon");
    // Above 3, so that the dup2 below always makes a fresh descriptor without close-on-exec.
    const int writeEnd = fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
    close(ready[1]);
    ready[1] = writeEnd;
    const std::string config = "--config-file=" + (dir_ / "session.conf");
    const char* argv[] = {"/usr/bin/dbus-daemon", config.c_str(), "--nofork", "--nopidfile", "--print-address=3",
                          nullptr};
    // Forked by hand, so that the daemon goes with the test even when the test crashes.
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Descriptor 3 is now the write end without close-on-exec, so it survives execve as the
        // target of --print-address=3.
        dup2(ready[1], 3);
        execve(argv[0], const_cast<char**>(argv), environ);
        _exit(127);
    }
    // Once the parent's write end is closed, a daemon that dies before printing leaves the read
    // end at end-of-file, so read returns 0 and up is false.
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        throw std::runtime_error("dbus-daemon cannot be started");
    }
    pollfd p{ready[0], POLLIN, 0};
    int polled;
    do
        polled = poll(&p, 1, int(Scaled(START_TIMEOUT).count()));
    while (polled < 0 && errno == EINTR);
    char byte = 0;
    // One byte is enough: the daemon writes its address only after it listens.
    const bool up = polled > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!up) {
        // A daemon that did not come up is killed at once and reaped before the throw, since no
        // destructor runs.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("dbus-daemon did not come up");
    }
}

SessionBusPeer::~SessionBusPeer()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitForExit(pid_, STOP_TIMEOUT)) kill(pid_, SIGKILL);
    // Reaps the daemon, whether it ended from SIGTERM or SIGKILL.
    waitpid(pid_, nullptr, 0);
}

}  // namespace lumadex::testsupport
