// A program's connections to a session bus with the test in between: a socket of its own whose
// bytes go to the bus and back unchanged, until the test holds the bus's answers (the bus seems
// to stop answering the program) and drops the connections (the program has lost its bus, which
// goes on for everybody else). The relay works on a thread of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/TempDir.h"

namespace lumadex::testsupport {

class BusRelay {
public:
    // busAddress: "unix:path=..." of the bus. The relay's socket is made in a folder of parent.
    // Throws std::runtime_error when the socket cannot be made.
    explicit BusRelay(const std::string& busAddress, const std::string& parent = "/tmp");
    ~BusRelay();
    BusRelay(const BusRelay&) = delete;
    BusRelay& operator=(const BusRelay&) = delete;

    // The address a program takes as its session bus.
    const std::string& Address() const { return address_; }
    // From the first message a program sends whose bytes hold text (a member's name), which
    // still reaches the bus, nothing more of the bus reaches the programs.
    void HoldAnswersAfter(const std::string& text);
    // Whether that message was sent.
    bool Holding() const { return holding_; }
    // Closes every connection, on both sides.
    void Drop();

private:
    struct Link {
        int program = -1;
        int bus = -1;
        std::string seen;  // the end of what the program sent, for a text cut in two reads
    };
    void Run();
    void Accept();
    // Passes what from can give to to; false when from ended.
    bool Pass(Link& link, bool fromProgram);
    void Wake();

    TempDir dir_;
    std::string address_;
    std::string busPath_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::string holdAfter_;
    bool dropAll_ = false;
    bool stop_ = false;
    std::atomic<bool> holding_{false};
    std::vector<Link> links_;  // the relay's thread only
    std::thread thread_;
};

}  // namespace lumadex::testsupport
