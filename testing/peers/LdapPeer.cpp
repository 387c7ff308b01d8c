/*
 * Runs slapd as a forked child on a free loopback port, with a generated configuration and an mdb
 * database in the peer's temporary folder, and fills it through libldap. Start writes the
 * configuration, forks and execs slapd with its output sent to slapd.log, then repeats a root bind
 * until slapd answers, dies or the deadline passes. The constructor retries Start when the log
 * shows a port clash, then adds the suffix and people entries. Add and the constructor each open a
 * fresh root-bound connection. Stop, the destructor and Start's failure paths share pid_, where -1
 * means there is no slapd to end.
 */
#include "testing/peers/LdapPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "testing/peers/PeerProcess.h"
#include "testing/TimeScale.h"

namespace lumadex::testsupport {
namespace {

constexpr const char* SLAPD = "/usr/sbin/slapd";
constexpr const char* ROOT_DN = "cn=admin,dc=prova,dc=it";
constexpr const char* ROOT_PASSWORD = "secret";
// Another test may take the free port between our look and slapd's bind: try a few.
constexpr int START_ATTEMPTS = 3;
// How long each round of Start's readiness loop waits on the slapd process between two bind
// attempts.
constexpr std::chrono::milliseconds RECHECK{20};
constexpr std::chrono::milliseconds STOP_TIMEOUT = std::chrono::seconds(5);

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is closed at once, so the port is known to be free only at that moment.
int FreeLoopbackPort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    if (port <= 0)
        throw std::runtime_error("no free loopback port");
    return port;
}

// Deleter for LdapHandle, so that every return path of BindAsRoot, including a failed bind,
// releases the handle.
struct LdapUnbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapUnbind>;

// Returns a handle bound as ROOT_DN with a simple bind, or null when initialization or the bind
// fails. ldap_initialize does not connect, so the bind is the first network contact, and Start's
// loop reads a null result as "slapd is not answering yet".
LdapHandle BindAsRoot(const std::string& uri)
{
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS)
        return nullptr;
    LdapHandle handle(ld);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval password{static_cast<ber_len_t>(strlen(ROOT_PASSWORD)), const_cast<char*>(ROOT_PASSWORD)};
    if (ldap_sasl_bind_s(ld, ROOT_DN, LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr) != LDAP_SUCCESS)
        return nullptr;
    return handle;
}

// One attribute of an entry to add, its values kept alive beside the structures libldap reads.
class Attribute {
public:
    // Each berval points into a string in values_, and mod_bvalues points into pointers_, so these
    // vectors must not change after construction. For the same reason copying is deleted, and
    // AddEntry holds each Attribute through a unique_ptr, so that growth of its vector never moves
    // them.
    Attribute(const char* type, std::vector<std::string> values) : type_(type), values_(std::move(values))
    {
        for (std::string& v : values_)
            berValues_.push_back(berval{static_cast<ber_len_t>(v.size()), v.data()});
        for (berval& b : berValues_)
            pointers_.push_back(&b);
        // libldap reads the value list up to this null pointer.
        pointers_.push_back(nullptr);
        // LDAP_MOD_BVALUES makes libldap read mod_bvalues as counted binary values, which the DER
        // certificates need.
        mod_.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
        mod_.mod_type = type_.data();
        mod_.mod_bvalues = pointers_.data();
    }
    Attribute(const Attribute&) = delete;
    LDAPMod* Mod() { return &mod_; }

private:
    std::string type_;
    std::vector<std::string> values_;
    std::vector<berval> berValues_;
    std::vector<berval*> pointers_;
    LDAPMod mod_{};
};

using Attributes = std::vector<std::pair<const char*, std::vector<std::string>>>;

// Builds the null-terminated LDAPMod array that ldap_add_ext_s expects. Attributes with no values
// are left out, so a person's empty fields are not sent at all. A refusal, such as a DN that
// already exists, throws with libldap's text for the result code.
void AddEntry(LDAP* ld, const std::string& dn, const Attributes& attributes)
{
    std::vector<std::unique_ptr<Attribute>> kept;
    std::vector<LDAPMod*> mods;
    for (const auto& [type, values] : attributes) {
        if (values.empty())
            continue;
        kept.push_back(std::make_unique<Attribute>(type, values));
        mods.push_back(kept.back()->Mod());
    }
    mods.push_back(nullptr);
    int rc = ldap_add_ext_s(ld, dn.c_str(), mods.data(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        throw std::runtime_error("slapd refused " + dn + ": " + ldap_err2string(rc));
}

// An RDN value with the characters RFC 4514 reserves escaped.
std::string DnValue(const std::string& value)
{
    std::string escaped;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (edge || std::string(",+\"\\<>;=").find(c) != std::string::npos)
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

LdapPeer::LdapPeer(std::chrono::milliseconds startTimeout)
{
    // Start is retried only when slapd.log shows a port clash and fewer than START_ATTEMPTS
    // attempts have run. Any other failure, or a third clash, is rethrown. Each attempt picks a
    // new port.
    for (int attempt = 1;; ++attempt) {
        try {
            Start(startTimeout);
            break;
        } catch (const std::runtime_error&) {
            if (attempt >= START_ATTEMPTS || Log().find("Address already in use") == std::string::npos)
                throw;
        }
    }
    LdapHandle ld = BindAsRoot(Uri());
    if (!ld) {
        // A constructor that throws gets no destructor call, so slapd has to be stopped here.
        Stop();
        throw std::runtime_error("slapd does not take its administrator");
    }
    // The suffix entry has to be added first, because LDAP refuses an entry whose parent does not
    // exist, and PEOPLE sits directly below SUFFIX.
    AddEntry(ld.get(), SUFFIX,
             {{"objectClass", {"dcObject", "organization"}}, {"dc", {"prova"}}, {"o", {"Prova"}}});
    AddEntry(ld.get(), PEOPLE, {{"objectClass", {"organizationalUnit"}}, {"ou", {"people"}}});
}

LdapPeer::~LdapPeer()
{
    Stop();
}

std::string LdapPeer::Uri() const
{
    return "ldap://" + Server();
}

std::string LdapPeer::Server() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

void LdapPeer::Add(const LdapPerson& person)
{
    LdapHandle ld = BindAsRoot(Uri());
    if (!ld)
        throw std::runtime_error("slapd is not answering");
    auto one = [](const std::string& v) {
        // An empty string gives no values, so AddEntry skips the attribute.
        return v.empty() ? std::vector<std::string>{} : std::vector<std::string>{v};
    };
    // inetOrgPerson requires sn, so an empty sn falls back to cn. Example: cn "Mario Rossi" with
    // no sn gives sn "Mario Rossi" and the DN "cn=Mario Rossi,ou=people,dc=prova,dc=it".
    AddEntry(ld.get(), "cn=" + DnValue(person.cn) + "," + PEOPLE,
             {{"objectClass", {"inetOrgPerson"}},
              {"cn", one(person.cn)},
              {"sn", one(person.sn.empty() ? person.cn : person.sn)},
              {"givenName", one(person.givenName)},
              {"mail", one(person.mail)},
              {"userCertificate;binary", person.certificates}});
}

void LdapPeer::Start(std::chrono::milliseconds timeout)
{
    // A new port on every call, so each retry from the constructor tries a different one.
    port_ = FreeLoopbackPort();
    std::filesystem::create_directories(dir_ / "db");
    {
        std::ofstream conf(dir_ / "slapd.conf");
        conf << "include /etc/ldap/schema/core.schema\n"
                "include /etc/ldap/schema/cosine.schema\n"
                "include /etc/ldap/schema/inetorgperson.schema\n"
             << "pidfile " << (dir_ / "slapd.pid") << "\n"
             << "argsfile " << (dir_ / "slapd.args") << "\n"
             << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                "database mdb\nmaxsize 10485760\n"
                "suffix \"" << SUFFIX << "\"\nrootdn \"" << ROOT_DN << "\"\nrootpw " << ROOT_PASSWORD << "\n"
             << "directory " << (dir_ / "db") << "\n";
    }
    std::string conf = dir_ / "slapd.conf";
    std::string listen = Uri() + "/";
    std::string log = dir_ / "slapd.log";
    // -d keeps slapd in the foreground, so that the process started is the server itself.
    std::vector<std::string> argv = {SLAPD, "-d", "0", "-f", conf, "-h", listen};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // Not posix_spawn: slapd is asked to end with us, so that a test that crashes leaves no
    // directory behind. Everything the child needs is made before the fork.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // PR_SET_PDEATHSIG sends SIGTERM when the thread that forked ends. If the parent ended
        // before prctl took effect, the child already has another parent, and the getppid check
        // ends it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // stdin comes from /dev/null, while stdout and stderr go to slapd.log, which Log reads for
        // error messages. Exit code 127 marks any setup or exec failure.
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        execv(SLAPD, args.data());
        _exit(127);
    }
    if (pid_ < 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start ") + SLAPD + ": " + strerror(errno));
    }
    // Each round tries a bind and then waits up to RECHECK on the process. A bind that succeeds
    // returns, a slapd that ended is reaped and reported with its log, and a passed deadline stops
    // slapd before throwing.
    const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    for (;;) {
        if (BindAsRoot(Uri()))
            return;
        // Waiting on the process itself: a slapd that dies ends the wait at once.
        if (WaitForExit(pid_, RECHECK)) {
            int status = 0;
            waitpid(pid_, &status, 0);
            // With pid_ at -1, the Stop called later by the constructor's retry or by the
            // destructor does nothing.
            pid_ = -1;
            throw std::runtime_error("slapd ended: " + Log());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Stop();
            throw std::runtime_error("slapd did not answer in time: " + Log());
        }
    }
}

// Sends SIGTERM, waits up to STOP_TIMEOUT, then uses SIGKILL, and reaps the process either way,
// retrying waitpid on EINTR. Setting pid_ to -1 makes repeated calls, such as the destructor after
// an explicit Stop, do nothing.
void LdapPeer::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!WaitForExit(pid_, STOP_TIMEOUT))
        kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// The whole log as one string; empty when slapd.log does not exist yet.
std::string LdapPeer::Log() const
{
    std::ifstream in(dir_ / "slapd.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace lumadex::testsupport
