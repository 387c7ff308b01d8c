// A loopback HTTP(S) server and forward proxy for tests of HTTP clients: http_peer.py, whose
// header lists what each path answers (fixed bodies, Basic challenges, slow replies, ...).
#pragma once

#include "testing/peers/PeerProcess.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace lumadex::testsupport {

struct HttpPeerOptions {
    // TLS with this certificate and key (PEM) when both are set.
    std::string certFile;
    std::string keyFile;
    // With TLS: a client certificate issued by this CA is demanded.
    std::string clientCaFile;
    // The credentials that /auth/ paths accept; unset, they accept none.
    std::string user;
    std::string password;
    // When set, proxy requests must carry these credentials (else 407).
    std::string proxyUser;
    std::string proxyPassword;
};

// One request as the peer received it; "-" stands for a header that was not there.
struct HttpPeerRequest {
    std::string method;
    std::string target;  // the path, or the absolute URL of a proxy request
    std::string authorization;
    std::string proxyAuthorization;
    size_t bodyLength = 0;
    std::string clientCommonName;
    std::string userAgent;
    std::string contentType;
};

class HttpPeer {
public:
    // Throws std::runtime_error when the peer cannot be started.
    explicit HttpPeer(const HttpPeerOptions& options = {},
                      std::chrono::milliseconds startTimeout = std::chrono::seconds(15));

    int Port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://...", followed by path.
    std::string Url(const std::string& path) const;
    // The peer as a proxy: "http://127.0.0.1:PORT".
    std::string ProxyUrl() const;

    // The body of /fixed from now on.
    void SetBody(const std::vector<unsigned char>& body);
    // The body of /named/<name> from now on (name without blanks or '/').
    void SetNamedBody(const std::string& name, const std::vector<unsigned char>& body);
    // The requests received since the start or the last Clear(), oldest first.
    std::vector<HttpPeerRequest> Requests();
    // TLS handshakes begun since the start or the last Clear(); failed ones to *failed.
    int Handshakes(int* failed = nullptr);
    void Clear();

    // The bytes /bytes/N answers.
    static std::vector<unsigned char> Pattern(size_t n);

private:
    PeerProcess process_;
    bool tls_;
    int port_ = 0;
};

}  // namespace lumadex::testsupport
