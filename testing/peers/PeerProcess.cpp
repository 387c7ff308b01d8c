/*
 * Runs a peer through posix_spawn with both its stdin and stdout on one end of a Unix socket pair,
 * and keeps the other end as channel_. ReadLine buffers received bytes in pending_ and returns one
 * newline-terminated line at a time, so bytes past a line wait for the next call. Command writes
 * one line and reads the answer through ReadLine. Stop shuts down the write side to signal end of
 * input, waits, kills on timeout and reaps; WaitForEnd reaps a peer that left by itself.
 */
#include "testing/peers/PeerProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testing/TimeScale.h"

extern char** environ;

namespace lumadex::testsupport {
namespace {

constexpr std::chrono::milliseconds COMMAND_TIMEOUT = std::chrono::seconds(10);
constexpr std::chrono::milliseconds STOP_TIMEOUT = std::chrono::seconds(5);

}  // namespace

// A pidfd becomes readable when the process ends, so polling it waits without reaping, and the
// caller still has to call waitpid. The function returns false when pidfd_open fails, for example
// for a pid that no longer exists.
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;
    pollfd p{pidfd, POLLIN, 0};
    const int waitMs = static_cast<int>(Scaled(timeout).count());
    int ready;
    // After EINTR, poll starts over with the whole wait.
    do
        ready = poll(&p, 1, waitMs);
    while (ready < 0 && errno == EINTR);
    close(pidfd);
    return ready > 0;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, std::chrono::milliseconds startTimeout)
{
    // One socket carries the peer's stdin and stdout: writes to it cannot raise SIGPIPE here
    // (MSG_NOSIGNAL), and when this process ends the peer reads end-of-file and leaves.
    int fds[2];
    if (argv.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");

    // The spawn arguments must be non-const char*, so they point into this mutable copy.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& arg : copy)
        args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on fds 0 and 1, while the SOCK_CLOEXEC originals close in the
    // child at exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the child's end, so recv sees end-of-file once the peer exits.
    close(fds[1]);
    channel_ = fds[0];
    if (spawned != 0) {
        pid_ = -1;
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    try {
        firstLine_ = ReadLine(startTimeout);
    } catch (...) {
        // The destructor does not run after a throwing constructor, so Stop has to reap the child
        // here.
        Stop();
        throw;
    }
}

PeerProcess::~PeerProcess()
{
    Stop();
}

std::string PeerProcess::Command(const std::string& line)
{
    std::string text = line + "\n";
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = send(channel_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("peer is gone");
        sent += static_cast<size_t>(n);
    }
    std::string answer = ReadLine(COMMAND_TIMEOUT);
    // Examples: "ok 8080" returns "8080", a bare "ok" returns "", and "error busy" throws with the
    // first 40 characters of the command.
    if (answer == "ok")
        return "";
    if (answer.rfind("ok ", 0) == 0)
        return answer.substr(3);
    throw std::runtime_error("peer refused \"" + line.substr(0, 40) + "\": " + answer);
}

std::string PeerProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("peer did not answer in time");
        pollfd p{channel_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        // A poll timeout or interruption goes back to the deadline check at the top of the loop.
        if (ready <= 0)
            continue;
        char chunk[65536];
        ssize_t n = recv(channel_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("peer ended");
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

int PeerProcess::WaitForEnd(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0 || !WaitForExit(pid_, timeout))
        return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Shell-style status: a peer ended by SIGKILL (signal 9) gives 137, and exit(2) gives 2.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void PeerProcess::Stop()
{
    if (pid_ > 0) {
        // SHUT_WR gives the peer end-of-file on stdin while the channel stays open until after it
        // is reaped.
        shutdown(channel_, SHUT_WR);
        if (!WaitForExit(pid_, STOP_TIMEOUT))
            kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    // Stop runs on the constructor's error path and in the destructor; setting channel_ to -1
    // keeps a second call from closing the descriptor again.
    if (channel_ >= 0)
        close(channel_);
    channel_ = -1;
}

}  // namespace lumadex::testsupport
