/*
 * Listens on a unix socket in a temporary folder of its own. For each program that connects, it
 * opens a matching connection to the bus socket and copies bytes both ways, all on one thread that
 * polls a wake pipe, the listener and every link. Other threads reach the thread only through
 * fields under mutex_, plus a byte on the pipe that breaks poll so Run sees stop_ or dropAll_.
 * links_ is used by the thread and, after the join, by the destructor.
 */
#include "testing/peers/BusRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumadex::testsupport {

namespace {

sockaddr_un SocketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path; memcpy copies that zero too.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("bus relay: socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, instead of a SIGPIPE
        // that would end the test process.
        const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure as well, so the loop cannot spin forever.
        if (written <= 0) return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

}  // namespace

BusRelay::BusRelay(const std::string& busAddress, const std::string& parent) : dir_(parent)
{
    const std::string prefix = "unix:path=";
    if (busAddress.compare(0, prefix.size(), prefix) != 0)
        throw std::runtime_error("bus relay: not a unix:path address: " + busAddress);
    // The path runs to the first comma or to the end. With no comma, find gives npos, and the huge
    // count makes substr take the rest: "unix:path=/tmp/b,x=1" gives "/tmp/b".
    busPath_ = busAddress.substr(prefix.size(), busAddress.find(',') - prefix.size());
    const std::string path = dir_ / "relay";
    const sockaddr_un address = SocketAddress(path);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On any failure only the listener is closed, and the constructor throws before the thread
    // exists.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        if (listener_ >= 0) close(listener_);
        throw std::runtime_error("bus relay: no socket at " + path);
    }
    address_ = prefix + path;
    // The thread starts last, once every field it reads has been set.
    thread_ = std::thread([this] { Run(); });
}

BusRelay::~BusRelay()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set under the lock before Wake, so the thread sees it as soon as poll returns.
        stop_ = true;
    }
    Wake();
    thread_.join();
    // After the join, links_ no longer changes, so the remaining links are closed here.
    for (const Link& link : links_) {
        close(link.program);
        close(link.bus);
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void BusRelay::HoldAnswersAfter(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdAfter_ = text;
}

void BusRelay::Drop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropAll_ = true;
    }
    Wake();
}

void BusRelay::Wake()
{
    const char byte = 0;
    // One byte is enough to end poll; bytes that pile up are drained by Run.
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void BusRelay::Accept()
{
    // A failed accept is ignored. A failed connection to the bus closes the program's new
    // connection, so the program sees it closed.
    const int program = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (program < 0) return;
    const int bus = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = SocketAddress(busPath_);
    if (bus < 0 || connect(bus, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (bus >= 0) close(bus);
        close(program);
        return;
    }
    links_.push_back({program, bus, {}});
}

bool BusRelay::Pass(Link& link, bool fromProgram)
{
    char buffer[65536];
    const int from = fromProgram ? link.program : link.bus;
    // At most 64 KiB are read per readiness; the rest is read on later passes of the poll loop.
    const ssize_t got = recv(from, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    // While holding, the bus's bytes are read and thrown away, so the link stays open but the
    // program gets no answers.
    if (!fromProgram) return holding_ || WriteAll(link.program, buffer, size_t(got));
    std::string holdAfter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdAfter = holdAfter_;
    }
    // The text is searched for only until holding starts, and only when a text has been set.
    if (!holdAfter.empty() && !holding_) {
        link.seen.append(buffer, size_t(got));
        // Held before the message goes on: its answer cannot come back first.
        if (link.seen.find(holdAfter) != std::string::npos) holding_ = true;
        // Only the last holdAfter.size() bytes are kept, so a text split across two reads is still
        // found once its second part arrives.
        if (link.seen.size() > holdAfter.size()) link.seen.erase(0, link.seen.size() - holdAfter.size());
    }
    return WriteAll(link.bus, buffer, size_t(got));
}

void BusRelay::Run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            // Dropping happens here, under the lock, at the top of a pass, so poll never sees
            // closed descriptors.
            if (dropAll_) {
                dropAll_ = false;
                for (const Link& link : links_) {
                    close(link.program);
                    close(link.bus);
                }
                links_.clear();
            }
        }
        std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Link& link : links_) {
            polled.push_back({link.program, POLLIN, 0});
            polled.push_back({link.bus, POLLIN, 0});
        }
        // A failed poll, for instance one interrupted by a signal, just starts a new pass, which
        // checks the flags again.
        if (poll(polled.data(), polled.size(), -1) < 0) continue;
        // Draining the pipe keeps it from ending the next poll at once; bytes beyond the 64 read
        // here simply wake one more pass.
        if (polled[0].revents) {
            char bytes[64];
            while (read(wake_[0], bytes, sizeof bytes) < 0 && errno == EINTR) {
            }
        }
        for (size_t i = 0; i < links_.size();) {
            // Entries 0 and 1 are the pipe and the listener, and each link has two after them:
            // link 1 uses entries 4 and 5.
            const short fromProgram = polled[2 + 2 * i].revents, fromBus = polled[3 + 2 * i].revents;
            // Any event, a hang-up too, leads to a recv, and an ended side returns false. When the
            // program side fails, the bus side is not read.
            const bool open = (!fromProgram || Pass(links_[i], true)) && (!fromBus || Pass(links_[i], false));
            if (open) {
                ++i;
                continue;
            }
            // One side ended: so does the other.
            close(links_[i].program);
            close(links_[i].bus);
            links_.erase(links_.begin() + long(i));
            // Erasing the link's two entries keeps polled aligned with links_ for the next index.
            polled.erase(polled.begin() + long(2 + 2 * i), polled.begin() + long(4 + 2 * i));
        }
        // After the links polled: a new one has no place in polled.
        if (polled[1].revents & POLLIN) Accept();
    }
}

}  // namespace lumadex::testsupport
