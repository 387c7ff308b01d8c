// The HTTP(S) client through which time-stamp and OCSP requests travel: one object per exchange,
// built from a URL, opened, sent (answering one server or proxy challenge with Basic
// credentials, and presenting a client certificate from the user's certificate stores when the
// server asks for one), read, and closed. The server's certificate and name are always checked,
// against the system's trusted roots and the user's "ROOT" store.
//
// The proxy is the system's: the http_proxy, https_proxy and no_proxy environment variables.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class CertStore;
}

// Codes left in LastErrorCode(), numbered as the owners of this class have always known them.
constexpr uint32_t INET_ERROR_NO_MEMORY = 8;
constexpr uint32_t INET_ERROR_STORE_NOT_FOUND = 2;
constexpr uint32_t INET_ERROR_OUT_OF_HANDLES = 12001;
constexpr uint32_t INET_ERROR_TIMEOUT = 12002;
constexpr uint32_t INET_ERROR_INTERNAL = 12004;
constexpr uint32_t INET_ERROR_INVALID_URL = 12005;
constexpr uint32_t INET_ERROR_NAME_NOT_RESOLVED = 12007;
constexpr uint32_t INET_ERROR_INCORRECT_HANDLE_STATE = 12019;
constexpr uint32_t INET_ERROR_CANNOT_CONNECT = 12029;
constexpr uint32_t INET_ERROR_CONNECTION_ABORTED = 12030;
constexpr uint32_t INET_ERROR_CONNECTION_RESET = 12031;
constexpr uint32_t INET_ERROR_CERT_DATE_INVALID = 12037;
constexpr uint32_t INET_ERROR_CERT_NAME_INVALID = 12038;
constexpr uint32_t INET_ERROR_REDIRECT_FAILED = 12156;
constexpr uint32_t INET_ERROR_CLIENT_AUTH_CERT_NEEDED = 12044;
// The server's certificate does not lead to a trusted root.
constexpr uint32_t INET_ERROR_INVALID_CA = 12045;
constexpr uint32_t INET_ERROR_INVALID_SERVER_RESPONSE = 12152;
constexpr uint32_t INET_ERROR_SECURITY_CHANNEL = 12157;
constexpr uint32_t INET_ERROR_SEC_INVALID_CERT = 12169;  // e.g. not meant for a TLS server
constexpr uint32_t INET_ERROR_CERT_REVOKED = 12170;
constexpr uint32_t INET_ERROR_CERT_NOT_FOUND = 0x80092004;
constexpr uint32_t INET_ERROR_NO_CLIENT_KEY = 0x80090016;

// Scheme numbers of a cracked URL.
constexpr int URL_SCHEME_DEFAULT = 0;
constexpr int URL_SCHEME_HTTP = 3;
constexpr int URL_SCHEME_HTTPS = 4;

// Request flags.
constexpr uint32_t REQUEST_FLAG_RELOAD = 0x80000000;
constexpr uint32_t REQUEST_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr uint32_t REQUEST_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr uint32_t REQUEST_FLAG_SECURE = 0x00800000;

// Store kinds: where the client certificate is looked for.
constexpr int CERT_STORE_MY = 0;
constexpr int CERT_STORE_CA = 1;
constexpr int CERT_STORE_ROOT = 2;
constexpr int CERT_STORE_SPC = 3;

// How much of a reply is kept unless told otherwise; bytes beyond it stay unread.
constexpr size_t SSL_CONNECTION_REPLY_LIMIT = 16 * 1024 * 1024;

class CSslConnection {
public:
    // Cracks url (escapes decoded) into the fields; a URL that does not crack leaves them at
    // their defaults, and Open then fails. post non-zero: the verb is "POST", else "GET".
    CSslConnection(const char* url, int post);
    virtual ~CSslConnection();
    CSslConnection(const CSslConnection&) = delete;
    CSslConnection& operator=(const CSslConnection&) = delete;

    // Set between construction and Open.
    void SetUser(const char* user) { user_ = user ? user : ""; }
    void SetPassword(const char* password);
    void SetProxyUser(const char* user) { proxyUser_ = user ? user : ""; }
    void SetProxyPassword(const char* password);
    // Text searched (without regard to ASCII case) in the subjects of the store's certificates,
    // whose attribute values are read joined by ", " (" + " inside a multi-valued RDN). An empty
    // text finds no certificate: none is sent to a server unless the user named one.
    void SetClientCertSubject(const char* subject) { clientCertSubject_ = subject ? subject : ""; }
    // One of CERT_STORE_MY .. CERT_STORE_SPC; other values name no store.
    void SetStoreKind(int kind) { storeKind_ = kind; }
    // Milliseconds that connecting, and each wait for the server to send or take data, may last;
    // 0 or less: only libcurl's own connect limit. Every wait also ends as soon as the call it
    // serves is given up (NetworkWait.h).
    void SetTimeout(int milliseconds) { timeout_ = milliseconds; }
    // The private key of the client certificate when it is not in a file the store refers to (a
    // key held by a token). The connection takes a reference of its own.
    void SetClientKey(EVP_PKEY* key);
    // Milliseconds that a whole send may last, answers to challenges included; 0: no limit.
    void SetOverallTimeout(int milliseconds) { overallTimeout_ = milliseconds; }
    // The most bytes of a reply that are kept for ReadAll.
    void SetReplyLimit(size_t bytes) { replyLimit_ = bytes; }
    // Whether a redirection is followed (it is unless told otherwise); when not, the 3xx answer
    // is the reply and its Location header can be read.
    void SetFollowRedirects(bool follow) { followRedirects_ = follow; }

    // Session, connection and request. False with the reason in LastErrorText/LastErrorCode.
    bool Open();
    // Sends the request with the header lines (CR LF between them; headersLength -1: up to the
    // terminator) and the body; a server (401) or proxy (407) challenge is answered with the
    // credentials and the request sent again, at most twice in all. True when an answer came,
    // whatever its status; contentLength, when given, receives its Content-Length (0 if none).
    bool SendRequest(const char* headers, int headersLength, const void* body, size_t bodyLength,
                     uint32_t* contentLength);
    // Copies the reply, from where the last call stopped, until the buffer is full or the reply
    // ends; *size: in the buffer's size, out the bytes copied, which are also returned.
    size_t ReadAll(void* buffer, size_t* size);
    // Releases the request, the connection, the session, the client certificate and the store.
    void Close();
    // Opens the store of the store kind, finds the client certificate and its key and sets them
    // on the request. On failure everything is closed.
    bool SelectClientCertificate();
    // The first certificate of the open store whose subject contains the subject text, or null.
    // The caller frees it.
    X509* FindClientCertificate();

    const std::string& Host() const { return host_; }
    const std::string& Path() const { return path_; }
    const std::string& ExtraInfo() const { return extraInfo_; }
    const std::string& User() const { return user_; }
    const std::string& Verb() const { return verb_; }
    uint16_t Port() const { return port_; }
    int Scheme() const { return scheme_; }
    uint32_t RequestFlags() const { return requestFlags_; }
    uint32_t RequestContext() const { return requestContext_; }
    // The status of the last answer; 0 before one came.
    long StatusCode() const { return status_; }
    // The value of a header of the last answer (name without regard to ASCII case, value without
    // surrounding blanks); empty when it was not there.
    std::string ResponseHeader(const std::string& name) const;
    const std::string& LastErrorText() const { return lastErrorText_; }
    uint32_t LastErrorCode() const { return lastErrorCode_; }

private:
    struct Transfer;

    void Fail(const char* text, uint32_t code);
    void SetCredentials(bool proxy);
    int Perform();
    uint32_t FailureCode(int curlCode) const;
    // What failed, as LastErrorText says it.
    std::string FailureText(uint32_t code) const;
    bool ClientCertificateWanted(int curlCode) const;
    bool LoadClientKey();

    friend struct SslConnectionCallbacks;

    std::string user_;
    std::string password_;
    std::string proxyUser_;
    std::string proxyPassword_;
    std::string clientCertSubject_;
    std::string verb_;
    int timeout_ = 2000;
    void* internet_ = nullptr;  // the libcurl handle: session and request in one
    bool requestOpen_ = false;
    std::string host_;
    std::string path_;
    std::string extraInfo_;
    uint16_t port_ = 443;
    int scheme_ = URL_SCHEME_DEFAULT;
    uint32_t requestFlags_ = REQUEST_FLAG_RELOAD | REQUEST_FLAG_NO_CACHE_WRITE | REQUEST_FLAG_KEEP_CONNECTION;
    std::unique_ptr<platform::CertStore> store_;
    X509* clientCert_ = nullptr;
    int storeKind_ = CERT_STORE_MY;
    std::string agent_ = "QVTSSREQ";
    std::string lastErrorText_;
    uint32_t lastErrorCode_ = 0;
    uint32_t requestContext_ = 0;

    // The request target as the URL wrote it (escapes kept), fragment left out.
    std::string target_;
    EVP_PKEY* callerKey_ = nullptr;
    EVP_PKEY* clientKey_ = nullptr;
    int overallTimeout_ = 0;
    size_t replyLimit_ = SSL_CONNECTION_REPLY_LIMIT;
    bool followRedirects_ = true;
    long status_ = 0;
    std::unique_ptr<Transfer> transfer_;
};
