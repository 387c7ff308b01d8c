// A loopback peer run as a child process of the test, spoken to through one line-based channel
// on its standard input and output: the peer announces itself with a first line, then answers
// every command line with "ok ..." (or "error <why>"). The end of its input tells it to leave.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumadex::testsupport {

// Waits up to timeout for the child pid to end, without reaping it; false when it is still
// running (or cannot be waited for).
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

class PeerProcess {
public:
    // Starts argv[0] (an absolute path) with argv and waits up to startTimeout for its first
    // line; throws std::runtime_error when it cannot be started or says nothing in time.
    PeerProcess(const std::vector<std::string>& argv, std::chrono::milliseconds startTimeout);
    // Closes the peer's input and waits for it; one that does not leave is killed.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& FirstLine() const { return firstLine_; }
    pid_t Pid() const { return pid_; }

    // Waits up to timeout for the peer to end by itself and reaps it: its status as a shell gives
    // it (the exit code, or 128 + the signal that ended it), or -1 while it is still running.
    int WaitForEnd(std::chrono::milliseconds timeout);

    // Sends one command and returns its answer after "ok" and a blank (empty for a bare "ok");
    // throws std::runtime_error on "error ...", a dead peer or no answer in time.
    std::string Command(const std::string& line);
    // The next line the peer writes, for answers longer than one line.
    std::string ReadLine(std::chrono::milliseconds timeout);

private:
    void Stop();

    pid_t pid_ = -1;
    int channel_ = -1;  // the peer's stdin and stdout
    std::string pending_;
    std::string firstLine_;
};

}  // namespace lumadex::testsupport
