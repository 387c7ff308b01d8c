// The HTTP(S) connection against the loopback peer: plain and TLS, challenges, proxy, client
// certificates from the user's stores, time-outs and the failure texts owners show.
#include "engines/common/SslConnection.h"

#include "engines/common/ModuleLog.h"
#include "engines/common/tests/TestCerts.h"
#include "engines/common/UrlDownload.h"
#include "platform/CertStore.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/peers/HttpPeer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::HttpPeerOptions;
using lumadex::testsupport::HttpPeerRequest;
using lumadex::testsupport::SharedTestPki;

// The text every failure to find or use the client certificate leaves in LastErrorText; the cause
// shows only in LastErrorCode.
constexpr const char* NOT_DETECTED =
    "Cannot perform http request, client authentication needed but couldnt detect required client certificate";
// The body the peer's "/fixed" path serves unless SetBody replaces it.
constexpr const char* FIXED = "Lumadex HTTP peer\n";

// Guards g_log between the sink, which the connection calls, and TakeLog in the test.
std::mutex g_logLock;
std::vector<std::string> g_log;

void CaptureLog(int level, int code, const char* text)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.push_back(std::to_string(level) + " " + text);
}

// Returns the lines logged so far and leaves the log empty. SetUp and some loops call it only to
// discard earlier lines.
std::vector<std::string> TakeLog()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return std::exchange(g_log, {});
}

// The Authorization or Proxy-Authorization value the peer expects, base64 of "user:password". The
// buffer holds 4 characters per started group of 3 bytes plus the NUL that EVP_EncodeBlock writes,
// and resizing to its returned length drops that NUL. A 12-byte pair gives 16 characters.
std::string Basic(const std::string& user, const std::string& password)
{
    std::string plain = user + ":" + password;
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

// ReadAll sets size to the bytes it delivered and returns the same count, and a return of 0 means
// the reply is exhausted. The loop therefore gathers the whole reply in 64 KiB steps.
std::string ReadReply(CSslConnection& connection)
{
    std::string reply;
    char chunk[65536];
    for (;;) {
        size_t size = sizeof chunk;
        if (connection.ReadAll(chunk, &size) == 0)
            return reply;
        reply.append(chunk, size);
    }
}

// A port of this machine on which nobody listens.
int ClosedPort()
{
    // Binding to port 0 makes the kernel pick a free loopback port, getsockname reads it back, and
    // closing the socket leaves nobody listening there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// Each test gets its own certificate stores, the test CA as the only system root, no proxy from
// the machine's environment, and a captured module log.
class SslConnectionTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Points the user's data directory into this test's temporary directory. Removing
        // dir/data, as some tests do between cases, empties the stores again.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // An empty file and an empty directory become OpenSSL's default trust locations, so no
        // certificate of the machine is trusted. A TLS peer passes only once TrustTestCa has run.
        std::ofstream(dir / "no-roots.pem") << "";
        std::filesystem::create_directory(dir / "no-roots");
        setenv("SSL_CERT_FILE", (dir / "no-roots.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", (dir / "no-roots").c_str(), 1);
        // Proxy variables are cleared so requests go straight to the peer unless a test sets one
        // itself.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"})
            unsetenv(name);
        SetModuleLogSink(CaptureLog);
        // Drops lines left from an earlier test.
        TakeLog();
    }
    void TearDown() override
    {
        SetModuleLogSink(nullptr);
        for (const char* name : {"XDG_DATA_HOME", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy"})
            unsetenv(name);
    }

    static void TrustTestCa()
    {
        // The test CA becomes a trusted root through the user's ROOT store, the only source of
        // trust left after SetUp.
        ASSERT_TRUE(platform::CertStore::Open("ROOT")->Add(LoadPkiCert("ca").get()));
    }
    // Peer options for TLS with the certificate and key of the given test PKI kind; "server" is
    // the default.
    static HttpPeerOptions Tls(const std::string& kind = "server")
    {
        HttpPeerOptions options;
        options.certFile = SharedTestPki().CertPem(kind);
        options.keyFile = SharedTestPki().KeyPem(kind);
        return options;
    }
    static HttpPeerOptions TlsWithClientCertificate()
    {
        HttpPeerOptions options = Tls();
        // Giving the peer a client CA makes it ask for a client certificate issued by the test CA.
        options.clientCaFile = SharedTestPki().CertPem("ca");
        return options;
    }

    TempDir dir;
};

struct CrackCase {
    const char* url;
    const char* host;
    int port;
    const char* path;
    const char* extra;
    const char* user;
    int scheme;
    bool secure;
};

// Scheme letters are matched without case, while the host keeps its case, and ports default to 443
// and 80. Query and fragment go to ExtraInfo. Percent escapes are decoded in path, extra part and
// user name, so "%40" becomes '@' and "%20" a blank, and IPv6 brackets are removed. An unknown or
// missing scheme, a port above 65535 or with a letter, a 1100-character path and a null URL all
// leave the empty host, port 443 and the default scheme.
TEST_F(SslConnectionTest, UrlCracking)
{
    const std::string longPath = "http://host/" + std::string(1100, 'a');
    const CrackCase cases[] = {
        {"https://tsa.example.it/tsa", "tsa.example.it", 443, "/tsa", "", "", URL_SCHEME_HTTPS, true},
        {"HTTPS://Tsa.Example.IT", "Tsa.Example.IT", 443, "", "", "", URL_SCHEME_HTTPS, true},
        {"hTTp://host", "host", 80, "", "", "", URL_SCHEME_HTTP, false},
        {"http://127.0.0.1:8080/a/b?x=1&y=%41#frag", "127.0.0.1", 8080, "/a/b", "?x=1&y=A#frag", "",
         URL_SCHEME_HTTP, false},
        {"https://mario.rossi%40example.it@host:8443/p%20q", "host", 8443, "/p q", "", "mario.rossi@example.it",
         URL_SCHEME_HTTPS, true},
        {"http://[::1]:81/x", "::1", 81, "/x", "", "", URL_SCHEME_HTTP, false},
        // What does not crack leaves the defaults.
        {"ftp://host/file", "", 443, "", "", "", URL_SCHEME_DEFAULT, false},
        {"host/path", "", 443, "", "", "", URL_SCHEME_DEFAULT, false},
        {"http://host:99999/", "", 443, "", "", "", URL_SCHEME_DEFAULT, false},
        {"http://host:80a/", "", 443, "", "", "", URL_SCHEME_DEFAULT, false},
        {longPath.c_str(), "", 443, "", "", "", URL_SCHEME_DEFAULT, false},
        {nullptr, "", 443, "", "", "", URL_SCHEME_DEFAULT, false},
    };
    for (const CrackCase& c : cases) {
        SCOPED_TRACE(c.url ? std::string(c.url).substr(0, 60) : "(null)");
        // The second argument chooses the verb, 1 for POST and 0 for GET, as the last two checks
        // show.
        CSslConnection connection(c.url, 1);
        EXPECT_EQ(connection.Host(), c.host);
        EXPECT_EQ(connection.Port(), c.port);
        EXPECT_EQ(connection.Path(), c.path);
        EXPECT_EQ(connection.ExtraInfo(), c.extra);
        EXPECT_EQ(connection.User(), c.user);
        EXPECT_EQ(connection.Scheme(), c.scheme);
        // Only https sets the secure flag, while reload, no cache write and keep connection are
        // set in every case.
        EXPECT_EQ((connection.RequestFlags() & REQUEST_FLAG_SECURE) != 0, c.secure);
        EXPECT_EQ(connection.RequestFlags() & ~REQUEST_FLAG_SECURE,
                  REQUEST_FLAG_RELOAD | REQUEST_FLAG_NO_CACHE_WRITE | REQUEST_FLAG_KEEP_CONNECTION);
    }
    EXPECT_EQ(CSslConnection("http://h/", 1).Verb(), "POST");
    EXPECT_EQ(CSslConnection("http://h/", 0).Verb(), "GET");
}

TEST_F(SslConnectionTest, OpenAndSendFailuresCarryTheirTexts)
{
    CSslConnection uncracked("not a url", 1);
    // Open fails only for a URL that did not crack. It does not connect, so the refused port below
    // shows up in SendRequest instead.
    EXPECT_FALSE(uncracked.Open());
    EXPECT_EQ(uncracked.LastErrorText(), "Cannot connect to internet");
    EXPECT_EQ(uncracked.LastErrorCode(), INET_ERROR_INVALID_URL);

    CSslConnection notOpened("http://127.0.0.1:1/", 1);
    // SendRequest before Open fails without touching the network.
    EXPECT_FALSE(notOpened.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(notOpened.LastErrorText(), "Cannot perform http request");

    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    CSslConnection refused(refusedUrl.c_str(), 1);
    ASSERT_TRUE(refused.Open());
    EXPECT_FALSE(refused.SendRequest(nullptr, 0, "x", 1, nullptr));
    EXPECT_EQ(refused.LastErrorText(), "Cannot perform http request, connection refused or unreachable");
    EXPECT_EQ(refused.LastErrorCode(), INET_ERROR_CANNOT_CONNECT);
}

TEST_F(SslConnectionTest, GetAndPostFixedBodies)
{
    HttpPeer peer;
    CSslConnection get(peer.Url("/fixed").c_str(), 0);
    ASSERT_TRUE(get.Open());
    EXPECT_EQ(get.RequestContext(), 1u);
    uint32_t contentLength = 0;
    // contentLength receives the length the reply declares.
    ASSERT_TRUE(get.SendRequest(nullptr, 0, nullptr, 0, &contentLength)) << get.LastErrorText();
    EXPECT_EQ(get.StatusCode(), 200);
    EXPECT_EQ(contentLength, std::strlen(FIXED));
    EXPECT_EQ(ReadReply(get), FIXED);

    // A binary body with zero bytes, headers given with their length and CR LF between them.
    const std::string body("\x30\x00\x01\xff tsq", 8);
    const std::string headers = "Content-Type: application/timestamp-query\r\nX-Prova: 1\r\nignored";
    CSslConnection post(peer.Url("/echo").c_str(), 1);
    ASSERT_TRUE(post.Open());
    // The header length given leaves out the 9 characters of "\r\nignored", so only the first two
    // headers are sent.
    ASSERT_TRUE(post.SendRequest(headers.c_str(), static_cast<int>(headers.size()) - 9, body.data(), body.size(),
                                 &contentLength));
    EXPECT_EQ(ReadReply(post), body);

    // The peer records each request it received, and "-" stands for a header that was absent.
    std::vector<HttpPeerRequest> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].userAgent, "QVTSSREQ");
    EXPECT_EQ(requests[0].authorization, "-");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/echo");
    EXPECT_EQ(requests[1].contentType, "application/timestamp-query");
    EXPECT_EQ(requests[1].bodyLength, body.size());

    // Without a Content-Type of the caller's, none is invented.
    CSslConnection bare(peer.Url("/echo").c_str(), 1);
    ASSERT_TRUE(bare.Open());
    // With empty header text and no Content-Type given, the recorded type is "-".
    ASSERT_TRUE(bare.SendRequest("", -1, "abc", 3, nullptr));
    EXPECT_EQ(peer.Requests().back().contentType, "-");
}

TEST_F(SslConnectionTest, ReadAllFillsTheBufferAndContinuesWhereItStopped)
{
    HttpPeer peer;
    // Five MiB and seven bytes, read in one ReadAll into a buffer 100 bytes larger. The call stops
    // at the end of the reply and reports its true length.
    const size_t large = 5 * 1024 * 1024 + 7;
    CSslConnection big(peer.Url("/bytes/" + std::to_string(large)).c_str(), 0);
    ASSERT_TRUE(big.Open());
    uint32_t contentLength = 0;
    ASSERT_TRUE(big.SendRequest(nullptr, 0, nullptr, 0, &contentLength));
    EXPECT_EQ(contentLength, large);
    std::vector<unsigned char> whole(large + 100);
    size_t size = whole.size();
    EXPECT_EQ(big.ReadAll(whole.data(), &size), large);
    EXPECT_EQ(size, large);
    whole.resize(size);
    EXPECT_EQ(whole, HttpPeer::Pattern(large));

    peer.SetBody(std::vector<unsigned char>(25, 'x'));
    CSslConnection small(peer.Url("/fixed").c_str(), 0);
    ASSERT_TRUE(small.Open());
    ASSERT_TRUE(small.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    char buffer[10];
    std::vector<size_t> reads;
    // A 25-byte body through a 10-byte buffer gives 10, 10, 5, then 0, each call continuing where
    // the last stopped.
    for (int i = 0; i < 4; ++i) {
        size = sizeof buffer;
        reads.push_back(small.ReadAll(buffer, &size));
        EXPECT_EQ(size, reads.back());
    }
    EXPECT_EQ(reads, (std::vector<size_t>{10, 10, 5, 0}));

    peer.SetBody({});
    CSslConnection empty(peer.Url("/fixed").c_str(), 0);
    ASSERT_TRUE(empty.Open());
    ASSERT_TRUE(empty.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    size = sizeof buffer;
    EXPECT_EQ(empty.ReadAll(buffer, &size), 0u);
    EXPECT_EQ(size, 0u);

    // A reply beyond the kept limit: the first bytes arrive, the rest stays unread.
    CSslConnection cut(peer.Url("/bytes/100000").c_str(), 0);
    // Bytes past 1000 of the 100000 are never delivered, the behaviour UrlDownload's cap of
    // maxBytes + 1 depends on.
    cut.SetReplyLimit(1000);
    ASSERT_TRUE(cut.Open());
    ASSERT_TRUE(cut.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    std::string reply = ReadReply(cut);
    EXPECT_EQ(std::vector<unsigned char>(reply.begin(), reply.end()), HttpPeer::Pattern(1000));
}

TEST_F(SslConnectionTest, BasicCredentialsGoOnlyInAnswerToTheChallenge)
{
    HttpPeerOptions options;
    options.user = "mario";
    options.password = "s3cret";
    HttpPeer peer(options);
    const std::string expected = Basic("mario", "s3cret");

    // From the URL, and set by the owner.
    for (bool inUrl : {true, false}) {
        SCOPED_TRACE(inUrl ? "credentials in the URL" : "credentials set");
        peer.Clear();
        std::string url = peer.Url("/auth/fixed");
        // Inserts "user:password@" right after "//", so the credentials are part of the URL's
        // authority.
        if (inUrl)
            url.replace(url.find("//") + 2, 0, "mario:s3cret@");
        CSslConnection connection(url.c_str(), 1);
        if (!inUrl) {
            connection.SetUser("mario");
            connection.SetPassword("s3cret");
        }
        ASSERT_TRUE(connection.Open());
        ASSERT_TRUE(connection.SendRequest(nullptr, 0, "q", 1, nullptr)) << connection.LastErrorText();
        EXPECT_EQ(connection.StatusCode(), 200);
        EXPECT_EQ(ReadReply(connection), FIXED);
        std::vector<HttpPeerRequest> requests = peer.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].authorization, "-");
        EXPECT_EQ(requests[1].authorization, expected);
        EXPECT_EQ(requests[1].bodyLength, 1u);
        std::vector<std::string> log = TakeLog();
        EXPECT_EQ(log, (std::vector<std::string>{"3 HTTP Send request:0", "3 TSQUERY Basic auth required",
                                                 "3 HTTP Send request:1"}));
    }

    // A server that keeps refusing: three sends, and the third answer is the result.
    peer.Clear();
    CSslConnection refused(peer.Url("/auth/fixed").c_str(), 0);
    refused.SetUser("mario");
    refused.SetPassword("wrong-secret");
    ASSERT_TRUE(refused.Open());
    // With the wrong password the peer keeps answering 401. SendRequest still returns true after
    // the third send, leaving 401 as the status to check.
    EXPECT_TRUE(refused.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(refused.StatusCode(), 401);
    EXPECT_EQ(peer.Requests().size(), 3u);
    // No logged line may contain the password.
    for (const std::string& line : TakeLog())
        EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
}

TEST_F(SslConnectionTest, ProxyChallengeIsAnsweredAndTheRequestForwarded)
{
    HttpPeerOptions options;
    options.user = "mario";
    options.password = "s3cret";
    options.proxyUser = "px";
    options.proxyPassword = "px-pass";
    HttpPeer peer(options);
    // The peer doubles as the proxy, and http_proxy makes the connection send it the full URL as
    // request target.
    setenv("http_proxy", peer.ProxyUrl().c_str(), 1);

    CSslConnection connection(peer.Url("/fixed").c_str(), 0);
    connection.SetProxyUser("px");
    connection.SetProxyPassword("px-pass");
    ASSERT_TRUE(connection.Open());
    ASSERT_TRUE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr)) << connection.LastErrorText();
    EXPECT_EQ(connection.StatusCode(), 200);
    EXPECT_EQ(ReadReply(connection), FIXED);
    std::vector<HttpPeerRequest> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);  // refused, accepted, and the forwarded one
    EXPECT_EQ(requests[0].target, peer.Url("/fixed"));
    EXPECT_EQ(requests[0].proxyAuthorization, "-");
    EXPECT_EQ(requests[1].proxyAuthorization, Basic("px", "px-pass"));
    EXPECT_EQ(requests[2].target, "/fixed");
    // The second log line, between the two sends, reports the proxy challenge.
    EXPECT_EQ(TakeLog()[1], "3 TSQUERY Proxy auth required");

    // Both challenges fit in the two answers.
    peer.Clear();
    // http_proxy is still set, so this request passes the proxy as well as the server's own
    // challenge on "/auth".
    CSslConnection both(peer.Url("/auth/fixed").c_str(), 1);
    both.SetUser("mario");
    both.SetPassword("s3cret");
    both.SetProxyUser("px");
    both.SetProxyPassword("px-pass");
    ASSERT_TRUE(both.Open());
    ASSERT_TRUE(both.SendRequest(nullptr, 0, "q", 1, nullptr));
    EXPECT_EQ(both.StatusCode(), 200);
    EXPECT_EQ(ReadReply(both), FIXED);
}

TEST_F(SslConnectionTest, HttpsThroughAProxyThatWantsCredentialsForItsTunnel)
{
    TrustTestCa();
    HttpPeer server(Tls());
    HttpPeerOptions proxyOptions;
    proxyOptions.proxyUser = "px";
    proxyOptions.proxyPassword = "px-pass";
    HttpPeer proxy(proxyOptions);
    // For https the proxy is asked to CONNECT a tunnel and first refuses without credentials. The
    // number of CONNECT attempts is left open, hence ASSERT_GE.
    setenv("https_proxy", proxy.ProxyUrl().c_str(), 1);

    CSslConnection connection(server.Url("/fixed").c_str(), 0);
    connection.SetProxyUser("px");
    connection.SetProxyPassword("px-pass");
    ASSERT_TRUE(connection.Open());
    ASSERT_TRUE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr)) << connection.LastErrorText();
    EXPECT_EQ(connection.StatusCode(), 200);
    EXPECT_EQ(ReadReply(connection), FIXED);
    std::vector<HttpPeerRequest> asked = proxy.Requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].method, "CONNECT");
    EXPECT_EQ(asked[0].proxyAuthorization, "-");
    EXPECT_EQ(asked.back().proxyAuthorization, Basic("px", "px-pass"));
    // The request itself went through the tunnel, to the server alone.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/fixed");

    // Wrong credentials: the refusal is the proxy's, and the server never hears a thing.
    server.Clear();
    CSslConnection refused(server.Url("/fixed").c_str(), 0);
    refused.SetProxyUser("px");
    refused.SetProxyPassword("sbagliata");
    ASSERT_TRUE(refused.Open());
    ASSERT_TRUE(refused.SendRequest(nullptr, 0, nullptr, 0, nullptr)) << refused.LastErrorText();
    // With the wrong proxy password the 407 is reported as the result, not as a failure of
    // SendRequest.
    EXPECT_EQ(refused.StatusCode(), 407);
    EXPECT_TRUE(server.Requests().empty());
    unsetenv("https_proxy");
}

TEST_F(SslConnectionTest, AnHttpsRequestIsNeverRedirectedToPlainHttp)
{
    TrustTestCa();
    HttpPeer server(Tls());
    HttpPeer plain;
    // Percent-encodes every byte that is not a letter or digit, so the target URL survives as the
    // value of the "to" query parameter; ':' becomes "%3A".
    auto Encoded = [](const std::string& url) {
        std::string out;
        for (char c : url) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : hex;
        }
        return out;
    };
    CSslConnection down(server.Url("/redirect/302?to=" + Encoded(plain.Url("/fixed"))).c_str(), 0);
    ASSERT_TRUE(down.Open());
    // Following this redirect would drop from https to http, so SendRequest fails with a non-zero
    // code and the plain peer is never contacted.
    EXPECT_FALSE(down.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_NE(down.LastErrorCode(), 0u);
    EXPECT_TRUE(plain.Requests().empty());

    // Within https a redirect is followed.
    CSslConnection across(server.Url("/redirect/302?to=" + Encoded(server.Url("/fixed"))).c_str(), 0);
    ASSERT_TRUE(across.Open());
    ASSERT_TRUE(across.SendRequest(nullptr, 0, nullptr, 0, nullptr)) << across.LastErrorText();
    EXPECT_EQ(ReadReply(across), FIXED);
}

TEST_F(SslConnectionTest, HttpsTrustsTheUsersRootStoreAndKeepsTheChecksOn)
{
    HttpPeer peer(Tls());
    TrustTestCa();
    // The server certificate must be accepted both under the host in peer.Url and under
    // "localhost".
    for (const std::string& url : {peer.Url("/fixed"), "https://localhost:" + std::to_string(peer.Port()) + "/fixed"}) {
        CSslConnection connection(url.c_str(), 0);
        ASSERT_TRUE(connection.Open());
        ASSERT_TRUE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr))
            << url << ": " << connection.LastErrorText() << " " << connection.LastErrorCode();
        EXPECT_EQ(ReadReply(connection), FIXED);
    }
}

struct ServerCertCase {
    const char* kind;
    bool trustCa;
    uint32_t code;
    const char* text;
};

TEST_F(SslConnectionTest, UntrustedOrWrongServerCertificatesFail)
{
    const ServerCertCase cases[] = {
        // The log names what failed: it was never a client certificate.
        {"server", false, INET_ERROR_INVALID_CA,
         "Cannot perform http request, the server's certificate is not trusted"},
        {"signer", true, INET_ERROR_CERT_NAME_INVALID,  // a person's name
         "Cannot perform http request, the server's certificate is for another name"},
        {"tsa", true, INET_ERROR_SEC_INVALID_CERT,  // for time stamps only
         "Cannot perform http request, the server's certificate is not for a server"},
    };
    // Each case empties the stores by removing dir/data first, so the CA is trusted only when
    // trustCa says so. The peer records no request because the TLS handshake fails before any HTTP
    // is sent.
    for (const ServerCertCase& c : cases) {
        SCOPED_TRACE(c.kind);
        std::filesystem::remove_all(dir / "data");
        if (c.trustCa)
            TrustTestCa();
        HttpPeer peer(Tls(c.kind));
        CSslConnection connection(peer.Url("/fixed").c_str(), 0);
        ASSERT_TRUE(connection.Open());
        EXPECT_FALSE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(connection.LastErrorCode(), c.code);
        EXPECT_EQ(connection.LastErrorText(), c.text);
        EXPECT_EQ(peer.Requests().size(), 0u);
    }
}

TEST_F(SslConnectionTest, ClientCertificateFoundBySubjectInTheStore)
{
    HttpPeer peer(TlsWithClientCertificate());
    TrustTestCa();
    // The MY store gets two certificates with their key files, so the subject text has to pick the
    // right one.
    auto my = platform::CertStore::Open("MY");
    ASSERT_TRUE(my->Add(LoadPkiCert("signer").get(), SharedTestPki().KeyPem("signer")));
    ASSERT_TRUE(my->Add(LoadPkiCert("client").get(), SharedTestPki().KeyPem("client")));

    // The values of the subject joined by ", ", searched without regard to case.
    for (const char* subject : {"client prova", "Servizi Web, Client Prova Lumadex"}) {
        SCOPED_TRACE(subject);
        peer.Clear();
        TakeLog();
        CSslConnection connection(peer.Url("/fixed").c_str(), 1);
        connection.SetClientCertSubject(subject);
        ASSERT_TRUE(connection.Open());
        ASSERT_TRUE(connection.SendRequest(nullptr, 0, "q", 1, nullptr))
            << connection.LastErrorText() << " " << connection.LastErrorCode();
        EXPECT_EQ(ReadReply(connection), FIXED);
        std::vector<HttpPeerRequest> requests = peer.Requests();
        ASSERT_EQ(requests.size(), 1u);
        // The peer reports the common name of the certificate the client presented.
        EXPECT_EQ(requests[0].clientCommonName, "Client Prova Lumadex");
        // Asked during the first handshake, the certificate goes in the second.
        int failed = 0;
        EXPECT_EQ(peer.Handshakes(&failed), 2);
        EXPECT_EQ(failed, 1);
        // The log has just the two send lines, with no challenge line between them.
        EXPECT_EQ(TakeLog(), (std::vector<std::string>{"3 HTTP Send request:0", "3 HTTP Send request:1"}));
    }
}

TEST_F(SslConnectionTest, ClientKeyMayComeFromTheCaller)
{
    HttpPeer peer(TlsWithClientCertificate());
    TrustTestCa();
    // The certificate goes into the CA store without a key. The key therefore has to come from
    // SetClientKey, and the store kind must name that store.
    ASSERT_TRUE(platform::CertStore::Open("CA")->Add(LoadPkiCert("client").get()));
    BIO* file = BIO_new_file(SharedTestPki().KeyPem("client").c_str(), "r");
    // Reads the unencrypted PEM key with no password callback.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    ASSERT_NE(key, nullptr);

    CSslConnection connection(peer.Url("/fixed").c_str(), 0);
    connection.SetStoreKind(CERT_STORE_CA);
    connection.SetClientCertSubject("Client Prova");
    connection.SetClientKey(key);
    EVP_PKEY_free(key);  // the connection holds its own reference
    ASSERT_TRUE(connection.Open());
    ASSERT_TRUE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr)) << connection.LastErrorText();
    EXPECT_EQ(peer.Requests().at(0).clientCommonName, "Client Prova Lumadex");
}

struct MissingCertCase {
    const char* name;
    const char* subject;
    int storeKind;
    bool keyReference;
    uint32_t code;
    const char* selectText;  // what SelectClientCertificate leaves when called by itself
};

TEST_F(SslConnectionTest, ClientCertificateThatCannotBeFoundClosesEverything)
{
    HttpPeer peer(TlsWithClientCertificate());
    const MissingCertCase cases[] = {
        {"no subject matches", "Nessuno", CERT_STORE_MY, true, INET_ERROR_CERT_NOT_FOUND,
         "Cannot find the required certificate"},
        {"empty subject", "", CERT_STORE_MY, true, INET_ERROR_CERT_NOT_FOUND, "Cannot find the required certificate"},
        {"no key", "Client Prova", CERT_STORE_MY, false, INET_ERROR_NO_CLIENT_KEY, "Cannot set certificate context"},
        {"no such store", "Client Prova", 7, true, INET_ERROR_STORE_NOT_FOUND, "Cannot open system store "},
    };
    // Each case fails the same way in SendRequest, with the NOT_DETECTED text and a cause-specific
    // code, and leaves the connection closed. After a fresh Open, SelectClientCertificate called
    // by itself leaves the cause-specific text instead.
    for (const MissingCertCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "data");
        TrustTestCa();
        ASSERT_TRUE(platform::CertStore::Open("MY")->Add(LoadPkiCert("client").get(),
                                                         c.keyReference ? SharedTestPki().KeyPem("client") : ""));
        CSslConnection connection(peer.Url("/fixed").c_str(), 0);
        connection.SetClientCertSubject(c.subject);
        // Store kind 7 is not one of the kinds the other tests use and gives
        // INET_ERROR_STORE_NOT_FOUND.
        connection.SetStoreKind(c.storeKind);
        ASSERT_TRUE(connection.Open());
        EXPECT_FALSE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(connection.LastErrorText(), NOT_DETECTED);
        EXPECT_EQ(connection.LastErrorCode(), c.code);
        // Closed: nothing to read, nothing more to send.
        char buffer[8];
        size_t size = sizeof buffer;
        EXPECT_EQ(connection.ReadAll(buffer, &size), 0u);
        EXPECT_FALSE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr));
        // A send on the closed connection fails with INET_ERROR_INCORRECT_HANDLE_STATE rather than
        // reconnecting.
        EXPECT_EQ(connection.LastErrorCode(), INET_ERROR_INCORRECT_HANDLE_STATE);

        ASSERT_TRUE(connection.Open());
        EXPECT_FALSE(connection.SelectClientCertificate());
        EXPECT_EQ(connection.LastErrorText(), c.selectText);
    }
}

TEST_F(SslConnectionTest, ACertificateTheServerKeepsRefusingEndsAfterTwentySends)
{
    // The server trusts another issuer than the client certificate's.
    HttpPeerOptions options = Tls();
    // The peer accepts only certificates issued by the time-stamping certificate, so the client
    // certificate from the test CA is refused at every handshake.
    options.clientCaFile = SharedTestPki().CertPem("tsa");
    HttpPeer peer(options);
    TrustTestCa();
    ASSERT_TRUE(platform::CertStore::Open("MY")->Add(LoadPkiCert("client").get(), SharedTestPki().KeyPem("client")));

    CSslConnection connection(peer.Url("/fixed").c_str(), 0);
    connection.SetClientCertSubject("Client Prova");
    ASSERT_TRUE(connection.Open());
    EXPECT_FALSE(connection.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    // Giving up after the twentieth handshake leaves no error text, although SendRequest fails and
    // the peer never receives a request.
    EXPECT_EQ(connection.LastErrorText(), "");
    EXPECT_EQ(peer.Handshakes(), 20);
    EXPECT_EQ(peer.Requests().size(), 0u);
}

TEST_F(SslConnectionTest, TimeOuts)
{
    HttpPeer peer;
    // Each wait is bounded, not the whole exchange.
    CSslConnection patient(peer.Url("/slow/300/fixed").c_str(), 0);
    // A 300 ms server delay is well inside a 5000 ms per-wait limit.
    patient.SetTimeout(5000);
    ASSERT_TRUE(patient.Open());
    ASSERT_TRUE(patient.SendRequest(nullptr, 0, nullptr, 0, nullptr)) << patient.LastErrorText();
    EXPECT_EQ(ReadReply(patient), FIXED);

    CSslConnection idle(peer.Url("/slow/20000/fixed").c_str(), 0);
    // A 300 ms per-wait limit against a 20000 ms delay fails with the time-out text and code.
    idle.SetTimeout(300);
    ASSERT_TRUE(idle.Open());
    EXPECT_FALSE(idle.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(idle.LastErrorText(), "Cannot perform http request, time-out");
    EXPECT_EQ(idle.LastErrorCode(), INET_ERROR_TIMEOUT);

    CSslConnection overall(peer.Url("/slow/20000/fixed").c_str(), 0);
    overall.SetTimeout(30000);
    // Each wait may last 30000 ms, but the 300 ms overall limit ends the exchange first.
    overall.SetOverallTimeout(300);
    ASSERT_TRUE(overall.Open());
    EXPECT_FALSE(overall.SendRequest(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(overall.LastErrorCode(), INET_ERROR_TIMEOUT);
}

TEST_F(SslConnectionTest, UrlDownloadUsesTheConnection)
{
    HttpPeer peer;
    UrlDownloadLimits limits;
    // With maxBytes 1000 a body of exactly 1000 bytes passes, and one of 1001 fails with the body
    // emptied. A 404 gives "HTTP 404", and an ftp URL fails in Open with a non-empty error text.
    limits.maxBytes = 1000;
    std::string body, error;
    EXPECT_TRUE(UrlDownload(peer.Url("/bytes/1000"), limits, &body, &error)) << error;
    EXPECT_EQ(body.size(), 1000u);
    EXPECT_FALSE(UrlDownload(peer.Url("/bytes/1001"), limits, &body, &error));
    EXPECT_EQ(error, "risposta oltre il limite di 1000 byte");
    EXPECT_TRUE(body.empty());
    EXPECT_FALSE(UrlDownload(peer.Url("/status/404"), limits, &body, &error));
    EXPECT_EQ(error, "HTTP 404");
    EXPECT_FALSE(UrlDownload("ftp://127.0.0.1/", limits, &body, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
