/*
 * Starts a private pcscd in an unshare mount namespace, with a reader.conf that loads vpcd, and
 * polls PC/SC until both readers are listed. A card is inserted by spawning a vicc process that
 * connects to its reader's vpcd port, and removed by stopping that process; both steps then wait
 * in WaitForState for SCardGetStatusChange to report the new state. Anonymous-namespace helpers
 * pick a free pair of ports, fork and exec children with their output in log files, and stop them.
 * UsePrivateSocket must precede the process's first PC/SC call; the socket folder is made once per
 * process and removed at exit.
 */
#include "testing/p11/VirtualReaders.h"

#include <PCSC/pcsclite.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/TimeScale.h"

extern char** environ;

namespace lumadex::testsupport {
namespace {

// Bounds both pcscd's start-up and each card change, and is always stretched through Scaled.
constexpr auto START_TIMEOUT = std::chrono::seconds(20);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
// Each SCardGetStatusChange waits at most this long, so the loop gets regular chances to check
// vicc and the deadline.
constexpr DWORD STATE_WAIT_MS = 250;
constexpr const char* VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* VICC = "/usr/bin/vicc";
// Debian installs vicc's package where Python does not look, and vicc imports pycryptodome
// under its old name.
constexpr const char* VICC_PACKAGE = "/usr/lib/python3/site-packages/virtualsmartcard";
constexpr const char* CRYPTODOME = "/usr/lib/python3/dist-packages/Cryptodome";

// The process's folder for pcscd's socket: the same for every pcscd this process starts.
const std::string& SocketFolder()
{
    // A function-local static is initialised once, even with several threads. If mkdtemp fails,
    // the exception leaves it uninitialised, and the next call tries again.
    static const std::string folder = [] {
        char pattern[] = "/tmp/lumadex-pcscd.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("cannot make a folder for pcscd");
        std::string path = made;
        // This static object is destroyed at process exit, and its destructor removes the folder
        // together with pcscd's socket.
        static struct Remove {
            std::string path;
            ~Remove() { std::filesystem::remove_all(path); }
        } remove{path};
        return path;
    }();
    return folder;
}

bool PortFree(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A port counts as free when bind succeeds; the socket is closed straight away, so the port is
    // released again.
    bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

// vpcd listens on port for reader 0 and on port + 1 for reader 1, on every interface.
int FreePortPair()
{
    // Binding to port 0 lets the kernel choose a port; the pair is accepted only when the next
    // port is free as well. For example, 40000 is taken only when 40000 and 40001 both bind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The zeroed sin_addr is INADDR_ANY and the zeroed sin_port asks for any port.
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        int port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        if (fd >= 0)
            close(fd);
        // The port has to be below 65535 so that port + 1 is still a valid port.
        if (port > 0 && port < 65535 && PortFree(port) && PortFree(port + 1))
            return port;
    }
    throw std::runtime_error("no two free ports for vpcd");
}

// Starts argv[0] (a path) with its output in log; the child ends with this process.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& log)
{
    std::vector<char*> args, env;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // The log is opened before fork and marked O_CLOEXEC. The dup2 copies on 0, 1 and 2 do not
    // carry that flag, so only they survive the exec.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0)
        throw std::runtime_error("cannot open " + log);
    // The pid is taken before fork: if the parent dies before prctl takes effect, getppid differs,
    // and the child exits instead of living on.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // execve does not search PATH, so argv[0] must be a full path; the environment is passed
        // in exactly as built.
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    // The parent closes its copies whether fork succeeded or not.
    close(out);
    close(in);
    if (pid < 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

bool Running(pid_t pid)
{
    int status = 0;
    // WNOHANG returns 0 while the child runs. It returns the pid once the child has ended, reaping
    // it, and -1 on later calls, so both count as not running.
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

void Stop(pid_t& pid)
{
    // A pid of 0 or less means nothing to stop; Stop leaves -1 behind, so a repeated call does
    // nothing.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    // waitpid is retried only after EINTR; any other error, such as a child that Running already
    // reaped, ends the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

std::string ReadLog(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Environment(const std::string& extra)
{
    std::vector<std::string> environment;
    // Copies this process's environment without its PYTHONPATH entry (11 is the length of
    // "PYTHONPATH="), then adds extra when it is given.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "PYTHONPATH=", 11) != 0)
            environment.push_back(*e);
    if (!extra.empty())
        environment.push_back(extra);
    return environment;
}

}  // namespace

void VirtualReaders::UsePrivateSocket()
{
    // The path lies in the same folder that pcscd's /run/pcscd is bind-mounted onto, so the client
    // finds pcscd's socket there.
    setenv("PCSCLITE_CSOCK_NAME", (SocketFolder() + "/pcscd.comm").c_str(), 1);
}

VirtualReaders::VirtualReaders()
{
    UsePrivateSocket();
    // Every needed program and driver is checked before anything is created or started.
    for (const char* needed : {"/usr/sbin/pcscd", VPCD_DRIVER, VICC, "/usr/bin/unshare"})
        if (access(needed, F_OK) != 0)
            throw std::runtime_error(std::string(needed) +
                                     " is missing: the reader tests need pcscd, vsmartcard-vpcd and vsmartcard-vpicc");
    char pattern[] = "/tmp/lumadex-readers.XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot make a folder for the readers");
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/py");
    // The Crypto link in folder_/py is put on vicc's PYTHONPATH when a card is inserted.
    std::filesystem::create_directory_symlink(CRYPTODOME, folder_ + "/py/Crypto");
    // The bind mount in pcscd's namespace needs this folder to exist as its mount point.
    std::filesystem::create_directories("/run/pcscd");
    port_ = FreePortPair();
    // The base port of the free pair goes into both DEVICENAME and CHANNELID.
    std::ofstream(folder_ + "/reader.conf") << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << port_
                                            << "\nLIBPATH " << VPCD_DRIVER << "\nCHANNELID " << port_ << "\n";
    // pcscd keeps its socket and pid file in /run/pcscd whatever it is told: it gets a private one.
    pcscd_ = Spawn({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                    "mount --bind \"$1\" /run/pcscd && exec /usr/sbin/pcscd --foreground -c \"$2\"", "sh",
                    SocketFolder(), folder_ + "/reader.conf"},
                   Environment(""), folder_ + "/pcscd.log");
    // Each pass checks that pcscd still runs, so an early exit is reported with its log instead of
    // waiting out the deadline.
    const auto deadline = std::chrono::steady_clock::now() + lumadex::testsupport::Scaled(START_TIMEOUT);
    for (;;) {
        if (!Running(pcscd_)) {
            pcscd_ = -1;
            throw std::runtime_error("pcscd did not start (it needs root for its mount namespace): " +
                                     ReadLog(folder_ + "/pcscd.log"));
        }
        // A context is tried again on each pass until one is made, because pcscd may not accept
        // clients yet.
        if (!context_ && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS)
            context_ = 0;
        char names[1024];
        DWORD length = sizeof names;
        // The reader list is a multi-string of length bytes; finding the last reader's name,
        // "Virtual PCD 00 01", means both readers are up.
        if (context_ && SCardListReaders(context_, nullptr, names, &length) == SCARD_S_SUCCESS &&
            std::string(names, length).find(ReaderName(READERS - 1)) != std::string::npos)
            break;
        // The deadline is checked only after an attempt, so at least one listing is tried before
        // the wait gives up.
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("pcscd listed no vpcd reader in time: " + ReadLog(folder_ + "/pcscd.log"));
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

VirtualReaders::~VirtualReaders()
{
    // Every vicc is stopped before the context is released and pcscd is stopped; entries already
    // at -1 are skipped.
    for (pid_t& card : cards_)
        Stop(card);
    if (context_)
        SCardReleaseContext(context_);
    Stop(pcscd_);
    if (!folder_.empty())
        std::filesystem::remove_all(folder_);
}

std::string VirtualReaders::ReaderName(int reader)
{
    // Reader 1 gives "Virtual PCD 00 01"; the single zero before the number fits reader numbers 0
    // to 9.
    return "Virtual PCD 00 0" + std::to_string(reader);
}

void VirtualReaders::InsertCard(int reader)
{
    // A reader that already has a running vicc keeps it, and no second card is started.
    if (cards_[reader] > 0)
        return;
    // vicc connects to port_ + reader, the port vpcd serves for that reader.
    cards_[reader] = Spawn({VICC, "--type", "iso7816", "--hostname", "127.0.0.1", "--port", std::to_string(port_ + reader)},
                           Environment(std::string("PYTHONPATH=") + VICC_PACKAGE + ":" + folder_ + "/py"),
                           folder_ + "/vicc" + std::to_string(reader) + ".log");
    // If the card never shows up, its vicc is stopped, which leaves the slot at -1, so a later
    // InsertCard can start a new one.
    try {
        WaitForState(reader, true, cards_[reader]);
    } catch (...) {
        Stop(cards_[reader]);
        throw;
    }
}

void VirtualReaders::RemoveCard(int reader)
{
    Stop(cards_[reader]);
    // There is no vicc to watch any more, so -1 turns that check off.
    WaitForState(reader, false, -1);
}

void VirtualReaders::WaitForState(int reader, bool present, pid_t watched)
{
    const std::string name = ReaderName(reader);
    SCARD_READERSTATE state{};
    state.szReader = name.c_str();
    // SCARD_STATE_UNAWARE makes the first call report the current state at once.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = std::chrono::steady_clock::now() + lumadex::testsupport::Scaled(START_TIMEOUT);
    for (;;) {
        LONG rv = SCardGetStatusChange(context_, STATE_WAIT_MS, &state, 1);
        if (rv == SCARD_S_SUCCESS) {
            if (((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present)
                return;
            // The reported state becomes the known one without its CHANGED bit, so the next call
            // waits for a real change or for STATE_WAIT_MS.
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        } else if (rv != SCARD_E_TIMEOUT) {
            throw std::runtime_error(std::string("PC/SC: ") + pcsc_stringify_error(rv));
        }
        // vicc leaves quietly when it cannot reach vpcd.
        if (watched > 0 && !Running(watched))
            throw std::runtime_error("vicc ended: " + ReadLog(folder_ + "/vicc" + std::to_string(reader) + ".log"));
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the card of " + name + " did not " + (present ? "come" : "go") + " in time");
    }
}

}  // namespace lumadex::testsupport
