// A private D-Bus session bus for one test program: dbus-daemon on a socket in a temporary
// folder, with a service folder whose activation files the test writes before the start.
// DBUS_SESSION_BUS_ADDRESS points at it while it runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/TempDir.h"

namespace lumadex::testsupport {

struct BusService {
    std::string name;               // the well-known bus name
    std::vector<std::string> argv;  // absolute program path first
};

class SessionBusPeer {
public:
    // Throws std::runtime_error when the bus does not come up. The bus's folder is made in
    // parent.
    explicit SessionBusPeer(const std::vector<BusService>& services = {}, const std::string& parent = "/tmp");
    ~SessionBusPeer();  // SIGTERM, then waits for it
    SessionBusPeer(const SessionBusPeer&) = delete;
    SessionBusPeer& operator=(const SessionBusPeer&) = delete;

    const std::string& Address() const { return address_; }

private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace lumadex::testsupport
