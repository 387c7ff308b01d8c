// A loopback RFC 3161 time-stamp authority for tests: tsa_peer.py (`openssl ts -reply` behind
// HTTP and the RFC 3161 TCP framing) signing with the test PKI's "tsa" certificate, and able to
// serve crafted replies instead.
#pragma once

#include "testing/TestPki.h"
#include "testing/peers/PeerProcess.h"

#include <chrono>
#include <string>
#include <vector>

namespace lumadex::testsupport {

class TsaPeer {
public:
    // Starts the peer and waits up to startTimeout for its ports; throws std::runtime_error when
    // it cannot be started or does not come up in time.
    explicit TsaPeer(const TestPki& pki, std::chrono::milliseconds startTimeout = std::chrono::seconds(15));

    int HttpPort() const { return httpPort_; }
    int TcpPort() const { return tcpPort_; }
    // "http://127.0.0.1:PORT/"
    std::string HttpUrl() const;
    // "127.0.0.1:PORT", the form a TCP client is given.
    std::string TcpAddress() const;

    // What the peer answers from now on (every call waits for the peer's confirmation and throws
    // std::runtime_error when it does not come):
    // real time stamps from `openssl ts -reply` (the start-up behaviour), over HTTP in an answer
    // of that status;
    void ServeTimeStamps(int httpStatus = 200);
    // tokens the peer makes over each query: dated shiftSeconds from now, carrying the query's
    // nonce back unless echoNonce is false, signed by the test PKI's certificate of that kind
    // (the authority's own when empty) with a signing-certificate attribute naming it unless
    // signingCertificate is false, their imprint's bytes named as the digest of the algorithm
    // whose dotted OID imprintAlgorithm gives (the query's own when empty);
    void ServeForged(long shiftSeconds, bool echoNonce = true, const std::string& signerKind = {},
                     const std::string& imprintAlgorithm = {}, bool signingCertificate = true);
    // this body: over TCP framed with flag, over HTTP as the body of a 200 answer;
    void ServeReply(const std::vector<unsigned char>& body, int flag = 5);
    // exactly these bytes over TCP (header included), then the connection is closed;
    void ServeRaw(const std::vector<unsigned char>& bytes);
    // nothing: the request is read and the connection held open until the client gives up.
    void ServeNothing();

    // The last request as the peer received it: over TCP with its 5-byte header, over HTTP the
    // POST body.
    std::vector<unsigned char> LastRequest();

private:
    const TestPki& pki_;
    PeerProcess process_;  // stopped, and waited for, with the TsaPeer
    int httpPort_ = 0;
    int tcpPort_ = 0;
};

}  // namespace lumadex::testsupport
