// The RFC 3161 TCP exchange: one message each way, 4-byte big-endian length (flag + body), the
// flag, the DER body. Plain non-blocking sockets; every wait is bounded by the deadline of the
// whole exchange and ends when the call is given up, so an authority that answers slowly, or not
// at all, cannot hold the caller beyond the client's time-out.
#include "engines/common/TimeStampClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "engines/common/NetworkWait.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reasons kept in failure_. EnsureConnected compares failure_ with ABANDONED as a pointer, so
// that test only holds when this very constant was stored, never a copy of its text.
constexpr const char* TIMED_OUT = "tempo scaduto";
constexpr const char* ABANDONED = "chiamata abbandonata dal chiamante";
constexpr const char* CLOSED = "connessione chiusa dall'autorita'";
constexpr const char* NETWORK_ERROR = "errore di rete";

// Turns a wait that did not end ready into its reason; any outcome besides TimedOut and Abandoned
// counts as a network error.
const char* WhyNotReady(PeerWait wait)
{
    switch (wait) {
    case PeerWait::TimedOut:
        return TIMED_OUT;
    case PeerWait::Abandoned:
        return ABANDONED;
    default:
        return NETWORK_ERROR;
    }
}

// "host:port" or "[address]:port" split into its parts; false when it is neither.
bool SplitServer(const char* server, std::string& host, std::string& port)
{
    std::string text(server);
    size_t colon;
    // A bracketed host lets an IPv6 address keep its colons: "[::1]:318" gives host "::1" and port
    // "318". Unbracketed, a second colon fails, so "::1:318" is refused.
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.find(':');
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
            return false;
        host = text.substr(0, colon);
    }
    port = text.substr(colon + 1);
    // At most five digits keeps std::stoi from overflowing, and the range test then refuses "0"
    // and "99999".
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int number = std::stoi(port);
    return number > 0 && number <= 65535;
}

// A connected non-blocking socket to one address, or -1 with the reason in *why.
int ConnectTo(const addrinfo* address, Clock::time_point deadline, const char** why)
{
    // The socket is non-blocking from the start, so connect gives EINPROGRESS at once and the wait
    // for POLLOUT is bounded by the deadline. SO_ERROR then tells whether the connection really
    // succeeded. With no more specific reason, *why keeps what the caller set.
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0)
        return -1;
    if (connect(fd, address->ai_addr, address->ai_addrlen) == 0)
        return fd;
    int error = errno;
    if (error == EINPROGRESS) {
        PeerWait wait = WaitForPeer(fd, POLLOUT, deadline);
        socklen_t length = sizeof error;
        if (wait == PeerWait::Ready && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return fd;
        if (wait != PeerWait::Ready)
            *why = WhyNotReady(wait);
    }
    if (error == ECONNREFUSED)
        *why = "connessione rifiutata";
    close(fd);
    return -1;
}

}  // namespace

CTimeStampCli::CTimeStampCli() = default;

CTimeStampCli::~CTimeStampCli()
{
    Close();
}

int CTimeStampCli::Connect(const char* server)
{
    // Only the address is recorded here. The socket is made by the first write, through
    // EnsureConnected. Close first drops any earlier socket and address.
    Close();
    failure_ = "";
    // An address that does not fit is refused rather than cut: a cut one could name another port.
    if (server == nullptr || std::strlen(server) >= sizeof server_) {
        failure_ = "indirizzo non valido";
        return 1;
    }
    std::strcpy(server_, server);
    open_ = true;
    return 0;
}

void CTimeStampCli::Close()
{
    if (socket_ >= 0)
        close(socket_);
    // server_ is emptied and open_ cleared, so EnsureConnected fails until Connect is called
    // again.
    socket_ = -1;
    open_ = false;
    server_[0] = '\0';
}

bool CTimeStampCli::EnsureConnected()
{
    // Resolves the address lazily and tries each resolved address in turn until one connects.
    if (socket_ >= 0)
        return true;
    std::string host, port;
    if (!open_ || !SplitServer(server_, host, port)) {
        failure_ = "indirizzo non valido";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0) {
        failure_ = "nome non trovato";
        return false;
    }
    // The exchange's one bound starts here: every later wait takes what is left of it.
    deadline_ = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    failure_ = "connessione non riuscita";
    // The loop stops early once the caller has given up, because later addresses would be
    // abandoned too. All tries, and every later read and write, share the one deadline_.
    for (const addrinfo* a = addresses; a != nullptr && socket_ < 0 && failure_ != ABANDONED; a = a->ai_next)
        socket_ = ConnectTo(a, deadline_, &failure_);
    freeaddrinfo(addresses);
    if (socket_ < 0)
        return false;
    failure_ = "";
    return true;
}

bool CTimeStampCli::Wait(short events)
{
    PeerWait wait = WaitForPeer(socket_, events, deadline_);
    if (wait != PeerWait::Ready)
        failure_ = WhyNotReady(wait);
    return wait == PeerWait::Ready;
}

// Connects on first use. Partial sends continue from where they stopped, and EAGAIN waits for the
// socket to become writable within the deadline.
int CTimeStampCli::WriteAll(const void* bytes, size_t count)
{
    if (!EnsureConnected())
        return 1;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t done = 0; done < count;) {
        // MSG_NOSIGNAL: an authority that hangs up must give a failure, not SIGPIPE.
        ssize_t n = send(socket_, p + done, count - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Wait(POLLOUT))
                return 1;
        } else {
            // A send that returns 0 falls here and counts as a network error.
            failure_ = n < 0 && (errno == EPIPE || errno == ECONNRESET) ? CLOSED : NETWORK_ERROR;
            return 1;
        }
    }
    return 0;
}

// Never connects: reading only follows a write that connected. Returns 2 when the peer closes in
// an orderly way, and 1 on other failures.
int CTimeStampCli::ReadAll(void* buffer, size_t count)
{
    if (socket_ < 0) {
        failure_ = NETWORK_ERROR;
        return 1;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    for (size_t done = 0; done < count;) {
        ssize_t n = recv(socket_, p + done, count - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            failure_ = CLOSED;
            return 2;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!Wait(POLLIN))
                return 1;
        } else {
            failure_ = errno == ECONNRESET ? CLOSED : NETWORK_ERROR;
            return 1;
        }
    }
    return 0;
}

int CTimeStampCli::SendTsaMessage(const unsigned char* body, size_t length, int flag)
{
    // The 32-bit field counts the flag byte too, so a body must stay below 0xFFFFFFFF bytes. A
    // 300-byte body gives field 301, sent as 00 00 01 2D, followed by the flag byte.
    if (length >= 0xFFFFFFFFu || (body == nullptr && length > 0))
        return 1;
    const uint32_t field = static_cast<uint32_t>(length + 1);
    const unsigned char header[5] = {static_cast<unsigned char>(field >> 24), static_cast<unsigned char>(field >> 16),
                                     static_cast<unsigned char>(field >> 8), static_cast<unsigned char>(field),
                                     static_cast<unsigned char>(flag)};
    if (WriteAll(header, sizeof header) != 0)
        return 1;
    // An empty body sends the 5-byte header alone.
    return length > 0 ? WriteAll(body, length) : 0;
}

int CTimeStampCli::ReceiveTsaMessage(std::vector<unsigned char>& body, int* flag)
{
    body.clear();
    unsigned char header[5];
    if (int code = ReadAll(header, sizeof header); code != 0)
        return code;
    const uint32_t field = static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
                           static_cast<uint32_t>(header[2]) << 8 | header[3];
    // The length comes from the peer: checked before anything is allocated.
    if (field == 0 || field - 1 > TSA_MAX_MESSAGE_BODY) {
        failure_ = field == 0 ? "messaggio senza flag" : "responso oltre il limite";
        return 1;
    }
    try {
        body.resize(field - 1);
    } catch (const std::bad_alloc&) {
        failure_ = "memoria insufficiente";
        return 1;
    }
    if (!body.empty()) {
        if (int code = ReadAll(body.data(), body.size()); code != 0)
            return code;
    }
    // The flag is stored only when the whole message has arrived.
    if (flag != nullptr)
        *flag = header[4];
    return 0;
}
