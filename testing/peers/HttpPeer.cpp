/*
 * Runs a Python script as a child through process_, takes the port from the first line the script
 * prints, and then drives it with one-line text commands. The commands set bodies to serve, list
 * recorded requests, count TLS handshakes and clear state. Options become command-line flags, and
 * requests come back as tab-separated lines read after a count.
 */
#include "testing/peers/HttpPeer.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace lumadex::testsupport {
namespace {

// Debian's own interpreter: the one on PATH may be a slower pyenv shim.
constexpr const char* PYTHON = "/usr/bin/python3";
constexpr std::chrono::milliseconds LIST_TIMEOUT = std::chrono::seconds(10);

std::vector<std::string> PeerArguments(const HttpPeerOptions& options)
{
    std::vector<std::string> argv = {PYTHON, LUMADEX_HTTP_PEER_SCRIPT};
    auto add = [&argv](const char* flag, const std::string& value) {
        argv.push_back(flag);
        argv.push_back(value);
    };
    // Either file alone adds both flags, the missing one with an empty value.
    if (!options.certFile.empty() || !options.keyFile.empty()) {
        add("--cert", options.certFile);
        add("--key", options.keyFile);
    }
    if (!options.clientCaFile.empty())
        add("--client-ca", options.clientCaFile);
    // A password is passed only together with a user; the proxy credentials follow the same rule.
    if (!options.user.empty()) {
        add("--user", options.user);
        add("--password", options.password);
    }
    if (!options.proxyUser.empty()) {
        add("--proxy-user", options.proxyUser);
        add("--proxy-password", options.proxyPassword);
    }
    return argv;
}

std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    // getline drops a trailing empty field: "a\tb\t" gives two fields, so a request line whose
    // last field is empty fails the eight-field check.
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

}  // namespace

HttpPeer::HttpPeer(const HttpPeerOptions& options, std::chrono::milliseconds startTimeout)
    : process_(PeerArguments(options), startTimeout), tls_(!options.certFile.empty())
{
    // A first line "PORT 8443" sets port_ to 8443; any other line throws with what the script
    // said.
    if (std::sscanf(process_.FirstLine().c_str(), "PORT %d", &port_) != 1)
        throw std::runtime_error("HTTP peer said: " + process_.FirstLine());
}

std::string HttpPeer::Url(const std::string& path) const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::string HttpPeer::ProxyUrl() const
{
    // The proxy address is plain http, even when the peer serves TLS.
    return "http://127.0.0.1:" + std::to_string(port_);
}

namespace {
std::string Hex(const std::vector<unsigned char>& body)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : body) {
        // The high nibble comes first, so byte 171 gives "ab".
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 0x0F];
    }
    // An empty body becomes "-", so the command always has an argument.
    return hex.empty() ? std::string("-") : hex;
}
}  // namespace

void HttpPeer::SetBody(const std::vector<unsigned char>& body)
{
    process_.Command("body " + Hex(body));
}

void HttpPeer::SetNamedBody(const std::string& name, const std::vector<unsigned char>& body)
{
    process_.Command("named " + name + " " + Hex(body));
}

std::vector<HttpPeerRequest> HttpPeer::Requests()
{
    // The reply to "requests" is a count, and that many lines follow; each is read with
    // LIST_TIMEOUT.
    int count = std::stoi(process_.Command("requests"));
    std::vector<HttpPeerRequest> requests;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> f = SplitTabs(process_.ReadLine(LIST_TIMEOUT));
        if (f.size() != 8)
            throw std::runtime_error("HTTP peer sent a malformed request line");
        // Fields go to HttpPeerRequest in order; the fifth is parsed as a number, and stoul throws
        // when it is not one.
        requests.push_back({f[0], f[1], f[2], f[3], std::stoul(f[4]), f[5], f[6], f[7]});
    }
    return requests;
}

int HttpPeer::Handshakes(int* failed)
{
    int attempts = 0, failures = 0;
    // A reply "3 1" gives 3 attempts and 1 failure; when parsing fails, the zeros stay.
    std::sscanf(process_.Command("handshakes").c_str(), "%d %d", &attempts, &failures);
    if (failed != nullptr)
        *failed = failures;
    return attempts;
}

void HttpPeer::Clear()
{
    process_.Command("clear");
}

std::vector<unsigned char> HttpPeer::Pattern(size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(((i % 251) * 31 + 7) % 251);
    return bytes;
}

}  // namespace lumadex::testsupport
