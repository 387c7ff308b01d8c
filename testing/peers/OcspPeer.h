// A loopback OCSP responder for tests: `openssl ocsp -port 0` answering from an index in the
// format of `openssl ca`, signing with the test PKI's "ocsp" responder unless told otherwise.
// It listens on all interfaces (openssl takes a port only); tests reach it on 127.0.0.1.
#pragma once

#include "testing/TestPki.h"
#include "testing/peers/PeerProcess.h"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace lumadex::testsupport {

struct OcspPeerOptions {
    // Empty: the test PKI's own (its CA database, the "ocsp" certificate and key, the CA).
    std::string index;
    std::string signerCert;
    std::string signerKey;
    std::string caCert;
    // A PEM file of further certificates put in every response after the signer's.
    std::string otherCerts;
    // Responses without any certificate.
    bool noCerts = false;
    // Minutes to the next update written in each response; 0: none written.
    int nextUpdateMinutes = 0;
};

class OcspPeer {
public:
    // Starts the responder and waits up to startTimeout for it to listen; throws
    // std::runtime_error when it cannot be started or does not come up in time.
    explicit OcspPeer(const TestPki& pki, const OcspPeerOptions& options = {},
                      std::chrono::milliseconds startTimeout = std::chrono::seconds(15));
    // openssl does not leave at the end of its input: it is stopped by its process id.
    ~OcspPeer();
    OcspPeer(const OcspPeer&) = delete;
    OcspPeer& operator=(const OcspPeer&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string Url(const std::string& path = "/") const;

private:
    PeerProcess process_;  // reaped after the destructor's body has stopped the responder
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace lumadex::testsupport
