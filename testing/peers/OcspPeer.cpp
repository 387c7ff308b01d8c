#include "testing/peers/OcspPeer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace lumadex::testsupport {
namespace {

// PeerProcess starts a full path, without a PATH search.
constexpr const char* OPENSSL = "/usr/bin/openssl";

std::string Or(const std::string& value, const std::string& fallback)
{
    return value.empty() ? fallback : value;
}

std::vector<std::string> ResponderArguments(const TestPki& pki, const OcspPeerOptions& options)
{
    std::vector<std::string> argv = {OPENSSL,
                                     "ocsp",
                                     "-index",
                                     Or(options.index, pki.CaIndex()),
                                     "-port",
                                     "0",
                                     "-rsigner",
                                     Or(options.signerCert, pki.CertPem("ocsp")),
                                     "-rkey",
                                     Or(options.signerKey, pki.KeyPem("ocsp")),
                                     "-CA",
                                     Or(options.caCert, pki.CertPem("ca")),
                                     // A malformed request must not end the responder.
                                     "-ignore_err"};
    if (!options.otherCerts.empty()) {
        argv.push_back("-rother");
        argv.push_back(options.otherCerts);
    }
    if (options.noCerts)
        argv.push_back("-resp_no_certs");
    if (options.nextUpdateMinutes > 0) {
        argv.push_back("-nmin");
        argv.push_back(std::to_string(options.nextUpdateMinutes));
    }
    return argv;
}

// The parent of pid, from /proc; -1 when it cannot be read.
pid_t ParentOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    // The command name may hold blanks and parentheses: the fields after it follow the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

}  // namespace

OcspPeer::OcspPeer(const TestPki& pki, const OcspPeerOptions& options, std::chrono::milliseconds startTimeout)
    : process_(ResponderArguments(pki, options), startTimeout)
{
    // "ACCEPT [::]:PORT PID=N", printed once the socket listens.
    const std::string& line = process_.FirstLine();
    size_t pidAt = line.rfind(" PID=");
    size_t colon = line.rfind(':', pidAt);
    if (line.rfind("ACCEPT ", 0) != 0 || pidAt == std::string::npos || colon == std::string::npos ||
        std::sscanf(line.c_str() + colon + 1, "%d", &port_) != 1 ||
        std::sscanf(line.c_str() + pidAt + 5, "%d", &pid_) != 1 || port_ <= 0)
        throw std::runtime_error("OCSP responder said: " + line);
}

OcspPeer::~OcspPeer()
{
    // Only our own child: the announced id is the process we started, which runs no others.
    if (pid_ > 0 && ParentOf(pid_) == getpid())
        kill(pid_, SIGTERM);
}

std::string OcspPeer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace lumadex::testsupport
