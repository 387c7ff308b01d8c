/*
 * CSslConnection sends one HTTP or HTTPS request through libcurl and OpenSSL and keeps its answer
 * for reading. The constructor cracks the URL into fields, and Open builds an easy handle and a
 * Transfer that the libcurl callbacks fill. SendRequest then runs Perform until there is an
 * answer: it answers 401 and 407 challenges with Basic credentials a limited number of times, and
 * it retries with a client certificate from a store when the server asked for one. ReadAll and
 * ResponseHeader read the answer, and Close drops the handles, the certificate, the key and the
 * store. SslConnectionCallbacks prepares each TLS context and finds the object again through the
 * context's ex-data slot.
 */
#include "engines/common/SslConnection.h"

#include "engines/common/ModuleLog.h"
#include "engines/common/NetworkWait.h"
#include "platform/CertStore.h"
#include "platform/OutsideFile.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

namespace {

// The level ModuleLog is given for the traces of each send.
constexpr int TRACE_INFO = 3;
// MAX_SENDS caps SendRequest's counter n, which counts challenge answers and client-certificate
// retries together; MAX_CHALLENGES stops the answering of 401 and 407 once n has reached it.
constexpr int MAX_SENDS = 20;
constexpr int MAX_CHALLENGES = 2;
// Given to CURLOPT_MAXREDIRS; one redirect more ends with CURLE_TOO_MANY_REDIRECTS, which
// FailureCode maps to INET_ERROR_REDIRECT_FAILED.
constexpr long MAX_REDIRECTS = 10;

// The sizes of the buffers a URL is cracked into; a longer part does not crack.
constexpr size_t SCHEME_SIZE = 256;
constexpr size_t HOST_SIZE = 256;
constexpr size_t USER_SIZE = 256;
constexpr size_t PASSWORD_SIZE = 256;
constexpr size_t PATH_SIZE = 1024;
constexpr size_t EXTRA_SIZE = 1024;

// Indexed by storeKind_ in SelectClientCertificate; an index outside 0..3 gives the empty store
// name.
constexpr const char* STORE_NAMES[] = {"MY", "CA", "ROOT", "SPC"};

using Clock = std::chrono::steady_clock;

// curl_global_init runs once per process, from whichever thread calls Open first; call_once makes
// the other threads wait until it is done.
void StartCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gives -1 for anything but a hex digit, so Decode can tell a real escape from a stray '%'.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string Decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two more characters follow and both are hex digits: "a%2Fb"
        // gives "a/b", while "100%" and "%zz" stay as written.
        int high = i + 2 < text.size() && text[i] == '%' ? HexValue(text[i + 1]) : -1;
        int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The target as written in the URL, with only the bytes that may not stand in a request line
// escaped: the server receives the escapes the URL's author chose.
std::string EscapeTarget(const std::string& text)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Bytes up to and including space, bytes from 0x7F up, and the listed punctuation become
        // %XX in upper-case hex. '%' itself is kept, so "/a b%2F" becomes "/a%20b%2F".
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Path and extraInfo hold decoded text. Target stays as the URL wrote it, escaped only by
// EscapeTarget, and is what the request line sends.
struct CrackedUrl {
    int scheme = URL_SCHEME_DEFAULT;
    bool secure = false;
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
    std::string path;
    std::string extraInfo;
    std::string target;
};

// Only http and https crack, in any case; the scheme's port (80 or 443) stands unless the
// authority gives one.
bool CrackUrl(const char* url, CrackedUrl* out)
{
    if (url == nullptr)
        return false;
    std::string text = url;
    size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0 || schemeEnd >= SCHEME_SIZE)
        return false;
    std::string scheme = text.substr(0, schemeEnd);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http") {
        out->scheme = URL_SCHEME_HTTP;
        out->port = 80;
    } else if (scheme == "https") {
        out->scheme = URL_SCHEME_HTTPS;
        out->port = 443;
        out->secure = true;
    } else {
        return false;
    }

    std::string rest = text.substr(schemeEnd + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authorityEnd);
    std::string remainder = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);

    // The last '@' ends the user info, so an '@' in the user name or password still cracks. The
    // first ':' splits user from password, so a password may hold ':'.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
        size_t colon = userInfo.find(':');
        out->user = Decode(userInfo.substr(0, colon));
        if (colon != std::string::npos)
            out->password = Decode(userInfo.substr(colon + 1));
    }

    std::string port;
    // For a bracketed IPv6 host only nothing or ":port" may follow ']'. The brackets are not kept
    // in host; Open adds them back for any host that holds ':'.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        out->host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return false;
        port = after.empty() ? after : after.substr(1);
    } else {
        // Without brackets the last ':' starts the port: "h:8080" gives host "h" and port 8080,
        // and "h:" leaves the port empty, so the default stays.
        size_t colon = authority.rfind(':');
        out->host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (!port.empty()) {
        // At most five digits reach stol, so it can neither throw nor overflow; 0 and 65536 to
        // 99999 then fail the range check.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        long number = std::stol(port);
        if (number < 1 || number > 65535)
            return false;
        out->port = static_cast<uint16_t>(number);
    }

    // The path is what comes before the first '?' or '#'. extraInfo is the query and fragment,
    // with their leading sign, decoded.
    size_t extraStart = remainder.find_first_of("?#");
    out->path = Decode(remainder.substr(0, extraStart));
    out->extraInfo = extraStart == std::string::npos ? std::string() : Decode(remainder.substr(extraStart));
    // The limits apply to decoded lengths and fail at equality: a host of 256 characters does not
    // crack.
    if (out->host.size() >= HOST_SIZE || out->user.size() >= USER_SIZE || out->password.size() >= PASSWORD_SIZE ||
        out->path.size() >= PATH_SIZE || out->extraInfo.size() >= EXTRA_SIZE)
        return false;

    std::string target = remainder.substr(0, remainder.find('#'));
    if (target.empty() || target[0] != '/')
        target.insert(0, "/");
    out->target = EscapeTarget(target);
    return true;
}

bool ContainsNoCase(const std::string& text, const std::string& part)
{
    // Only ASCII letters fold; bytes of 0x80 and above compare as they are. An empty part is found
    // in any text.
    auto folded = [](unsigned char c) { return c < 0x80 ? std::tolower(c) : c; };
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [&](char a, char b) {
               return folded(static_cast<unsigned char>(a)) == folded(static_cast<unsigned char>(b));
           }) != text.end();
}

// The subject as its attribute values joined by ", ", and " + " inside a multi-valued RDN: the
// text the owners' subject strings were always searched in.
std::string SimpleNameText(const X509_NAME* name)
{
    std::string text;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // Entries with the same set number belong to one multi-valued RDN. Only the values are
        // kept, without attribute types, so "CN=Ann, O=Co" becomes "Ann, Co". A value that does
        // not convert adds nothing, but its separator stays.
        int set = X509_NAME_ENTRY_set(entry);
        if (i > 0)
            text += set == previousSet ? " + " : ", ";
        previousSet = set;
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length > 0)
            text.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
    }
    return text;
}

// Encrypted key files are not for this path (their keys come through SetClientKey); without a
// callback OpenSSL would ask on the terminal.
int NoPassphrase(char*, int, int, void*)
{
    // Returning -1 makes PEM_read_bio_PrivateKey fail on an encrypted key, so LoadClientKey ends
    // without a key.
    return -1;
}

int ExDataIndex()
{
    // One slot index for the whole process, taken on first use. PrepareContext stores the object
    // pointer in it, and ClientCertificate reads it back.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void Wipe(std::string& secret)
{
    // The bytes are overwritten before clear(), since clear() alone leaves them in the string's
    // storage.
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

// What one exchange needs besides the handle; built by Open, dropped by Close.
struct CSslConnection::Transfer {
    // The easy handle runs inside it, so that each wait on the server can stop to ask whether the
    // call is still wanted; it keeps the connections between the sends of one exchange.
    CURLM* multi = nullptr;
    // The list handed to CURLOPT_HTTPHEADER must live until the send ends, so Transfer owns it;
    // SendRequest frees it before building a new one.
    curl_slist* headers = nullptr;
    std::vector<std::string> answerHeaders;  // of the last answer only
    std::vector<unsigned char> reply;
    // How far ReadAll has read into reply; Perform resets both before each send.
    size_t readPosition = 0;
    // Taken from replyLimit_ at Open, and reply never grows beyond it: a limit of zero keeps no
    // body at all.
    size_t replyLimit = 0;
    // Set by Write when the body ran past replyLimit, so that Perform can take libcurl's write
    // error for success.
    bool replyCut = false;
    // Set by ClientCertificate during the handshake and read by ClientCertificateWanted.
    bool clientCertAsked = false;
    // Tells Progress's idle stop apart from a given-up call; both end as
    // CURLE_ABORTED_BY_CALLBACK, and FailureCode maps them differently.
    bool timedOut = false;
    bool abandoned = false;
    // timeout_ in milliseconds; zero or less means no idle check. lastActivity is the last time
    // bytes came or went.
    int idleLimit = 0;
    Clock::time_point lastActivity;
    // The upload count seen at the last Progress call; a change counts as activity.
    curl_off_t uploaded = 0;

    ~Transfer()
    {
        curl_slist_free_all(headers);
        curl_multi_cleanup(multi);
    }

    void Touch() { lastActivity = Clock::now(); }

    static size_t Write(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        size_t n = size * count;
        transfer->Touch();
        // With a limit of 1000, 900 bytes kept and a chunk of 300, 100 bytes are added. Returning
        // 0 then makes libcurl end the transfer with CURLE_WRITE_ERROR.
        size_t room = transfer->replyLimit - std::min(transfer->replyLimit, transfer->reply.size());
        transfer->reply.insert(transfer->reply.end(), data, data + std::min(n, room));
        if (n > room) {
            // The rest stays unread, as it would in the server's stream; ending the transfer
            // here is how libcurl leaves it.
            transfer->replyCut = true;
            return 0;
        }
        return n;
    }

    static size_t Header(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        transfer->Touch();
        std::string line(data, size * count);
        // A status line starts a new answer (after a redirect, a challenge or an interim answer),
        // so only the last answer's lines are kept, at most 200 of them. Lines keep their line
        // ends, which ResponseHeader trims.
        if (line.rfind("HTTP/", 0) == 0) transfer->answerHeaders.clear();
        if (transfer->answerHeaders.size() < 200) transfer->answerHeaders.push_back(std::move(line));
        return size * count;
    }

    static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadedNow)
    {
        auto* transfer = static_cast<Transfer*>(user);
        if (uploadedNow != transfer->uploaded) {
            transfer->uploaded = uploadedNow;
            transfer->Touch();
        }
        // Returning 1 aborts the transfer. With an idleLimit of 30000, more than 30 s without a
        // byte written, received or uploaded sets timedOut. Write and Header touch for received
        // bytes, so only upload counts are compared here.
        if (transfer->idleLimit > 0 &&
            Clock::now() - transfer->lastActivity > std::chrono::milliseconds(transfer->idleLimit)) {
            transfer->timedOut = true;
            return 1;
        }
        return 0;
    }
};

namespace {

// The host of the URL being fetched, which after a redirect is not the one the object was made
// for.
std::string ConnectionHost(CURL* curl)
{
    // The effective URL follows redirects; its host is taken through libcurl's URL parser. Any
    // failure gives the empty host, and PrepareContext then refuses the connection.
    std::string host;
    char* url = nullptr;
    CURLU* parsed = curl_url();
    char* part = nullptr;
    if (parsed != nullptr && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr &&
        curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK)
        host = part;
    curl_free(part);
    curl_url_cleanup(parsed);
    // An IPv6 address comes in brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// The TLS side of a connection: the libcurl and OpenSSL callbacks, with the signatures they
// are called with.
struct SslConnectionCallbacks {
    // libcurl calls this for each new TLS context before the handshake, with self being the object
    // given by CURLOPT_SSL_CTX_DATA. Trust is the system's default paths plus the certificates of
    // the "ROOT" store. A failure to load the defaults stops with CURLE_SSL_CACERT_BADFILE.
    static CURLcode PrepareContext(CURL* curl, void* sslContext, void* self)
    {
        auto* ctx = static_cast<SSL_CTX*>(sslContext);
        X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
        if (trusted == nullptr || X509_STORE_set_default_paths(trusted) != 1)
            return CURLE_SSL_CACERT_BADFILE;
        // libcurl checks the name too, but only a failure of OpenSSL's own check tells a wrong
        // name apart from the other reasons in the verification result.
        std::string host = ConnectionHost(curl);
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The host is first tried as an IP address and only otherwise set as a DNS name. A
        // mismatch then shows in the verification result as the hostname or IP error that
        // FailureCode looks for.
        if (host.empty() ||
            (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1))
            return CURLE_SSL_CONNECT_ERROR;
        if (auto root = platform::CertStore::Open("ROOT")) {
            if (STACK_OF(X509)* own = root->Enumerate(false)) {
                for (int i = 0; i < sk_X509_num(own); ++i)
                    X509_STORE_add_cert(trusted, sk_X509_value(own, i));
                sk_X509_pop_free(own, X509_free);
            }
        }
        // Adding a root the system already has leaves an error behind that means nothing.
        ERR_clear_error();
        // OpenSSL calls ClientCertificate with only the SSL, so the object is kept in the context;
        // it needs transfer_ and the selected certificate.
        SSL_CTX_set_ex_data(ctx, ExDataIndex(), self);
        SSL_CTX_set_client_cert_cb(ctx, &SslConnectionCallbacks::ClientCertificate);
        return CURLE_OK;
    }

    // Called by OpenSSL when the server asks for a certificate and none is set: noting the
    // question is how a send learns that the server wanted one.
    static int ClientCertificate(SSL* ssl, X509** cert, EVP_PKEY** key)
    {
        auto* self = static_cast<CSslConnection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExDataIndex()));
        if (self == nullptr || self->transfer_ == nullptr)
            return 0;
        self->transfer_->clientCertAsked = true;
        // Returning 0 means no certificate, and the handshake goes on without one.
        if (self->clientCert_ == nullptr || self->clientKey_ == nullptr)
            return 0;
        // OpenSSL takes over the returned references, so each one is raised first; the object
        // keeps its own until Close.
        X509_up_ref(self->clientCert_);
        EVP_PKEY_up_ref(self->clientKey_);
        *cert = self->clientCert_;
        *key = self->clientKey_;
        return 1;
    }
};

// A URL that does not crack leaves host_ empty, which Open reports as INET_ERROR_INVALID_URL. Any
// nonzero post makes the verb POST.
CSslConnection::CSslConnection(const char* url, int post) : verb_(post ? "POST" : "GET")
{
    CrackedUrl cracked;
    if (!CrackUrl(url, &cracked))
        return;
    host_ = cracked.host;
    path_ = cracked.path;
    extraInfo_ = cracked.extraInfo;
    port_ = cracked.port;
    scheme_ = cracked.scheme;
    user_ = cracked.user;
    password_ = cracked.password;
    target_ = cracked.target;
    // The local copy of the password is wiped, so only password_ holds it afterwards.
    Wipe(cracked.password);
    if (cracked.secure)
        requestFlags_ |= REQUEST_FLAG_SECURE;
}

CSslConnection::~CSslConnection()
{
    Close();
    // Close frees only what one Open made. The caller's key and both passwords are kept across
    // Opens, so they are freed here.
    EVP_PKEY_free(callerKey_);
    Wipe(password_);
    Wipe(proxyPassword_);
}

void CSslConnection::SetPassword(const char* password)
{
    Wipe(password_);
    password_ = password ? password : "";
}

void CSslConnection::SetProxyPassword(const char* password)
{
    Wipe(proxyPassword_);
    proxyPassword_ = password ? password : "";
}

void CSslConnection::SetClientKey(EVP_PKEY* key)
{
    // The reference is raised before the old key is freed, so setting the same key again does not
    // free it; null drops the stored key.
    if (key != nullptr)
        EVP_PKEY_up_ref(key);
    EVP_PKEY_free(callerKey_);
    callerKey_ = key;
}

void CSslConnection::Fail(const char* text, uint32_t code)
{
    // Nothing clears these on success, so they describe the last failure only when the last call
    // failed.
    lastErrorText_ = text;
    lastErrorCode_ = code;
}

bool CSslConnection::Open()
{
    try {
        // Each Open starts from Close, so a second Open drops the previous handles, certificate,
        // key and store.
        Close();
        StartCurl();
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            Fail("Cannot open internet", INET_ERROR_OUT_OF_HANDLES);
            return false;
        }
        internet_ = curl;
        transfer_ = std::make_unique<Transfer>();
        transfer_->multi = curl_multi_init();
        if (transfer_->multi == nullptr) {
            Fail("Cannot open internet", INET_ERROR_OUT_OF_HANDLES);
            Close();
            return false;
        }
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent_.c_str());
        // Called from threads of programs that may have their own signal handling.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Only http and https may be used at all.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        // A secure exchange never continues in clear.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, (requestFlags_ & REQUEST_FLAG_SECURE) ? "https" : "http,https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // The trusted roots are set on each TLS context (PrepareContext): the system's and
        // the user's "ROOT" store, none of libcurl's own choosing and none kept between
        // connections.
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        // A resumed session skips the server's question for a client certificate, which is how
        // a send learns that one is wanted.
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SslConnectionCallbacks::PrepareContext) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK) {
            // Only an OpenSSL build of libcurl can carry the stores' roots and certificates.
            Fail("Cannot open internet", INET_ERROR_INTERNAL);
            Close();
            return false;
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::Write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer_.get());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::Header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer_.get());
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer_.get());
        // Without NOPROGRESS set to 0 libcurl never calls Progress, and the idle limit would never
        // be checked.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        // A negative time becomes 0, which libcurl takes as its default connect time-out and no
        // overall limit.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(timeout_, 0)));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(overallTimeout_, 0)));
        // idleLimit keeps timeout_ as given; Progress checks it only when it is positive.
        transfer_->idleLimit = timeout_;
        transfer_->replyLimit = replyLimit_;

        if (host_.empty()) {
            Fail("Cannot connect to internet", INET_ERROR_INVALID_URL);
            Close();
            return false;
        }

        std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        std::string url = ((requestFlags_ & REQUEST_FLAG_SECURE) ? "https://" : "http://") + host + ":" +
                          std::to_string(port_) + target_;
        CURLU* parsed = curl_url();
        // curl_url parses the URL only to check it before it is set on the handle.
        bool valid = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
        curl_url_cleanup(parsed);
        if (!valid || curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
            Fail("Cannot perform http request", INET_ERROR_INVALID_URL);
            Close();
            return false;
        }
        // SendRequest refuses to run unless requestOpen_ is set; it is set only on this path.
        requestOpen_ = true;
        ++requestContext_;
        return true;
    } catch (const std::exception&) {
        Fail("Memory Exception occured", INET_ERROR_NO_MEMORY);
        return false;
    }
}

void CSslConnection::Close()
{
    // The connections the multi handle keeps go before the handle that used them.
    transfer_.reset();
    if (internet_ != nullptr)
        curl_easy_cleanup(static_cast<CURL*>(internet_));
    internet_ = nullptr;
    requestOpen_ = false;
    // The client certificate and key belong to one Open: after Close they must be selected again.
    X509_free(clientCert_);
    clientCert_ = nullptr;
    EVP_PKEY_free(clientKey_);
    clientKey_ = nullptr;
    store_.reset();
}

void CSslConnection::SetCredentials(bool proxy)
{
    CURL* curl = static_cast<CURL*>(internet_);
    // Basic only: the credentials go out in answer to the challenge, never before it.
    if (proxy) {
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    }
}

// Runs one send of the current request. The per-send flags are reset, then curl_multi_perform and
// curl_multi_poll alternate until this handle is done, or until the probe says the call was given
// up. The probe is asked at least once per ABANDON_POLL_INTERVAL. Returns the CURLcode and leaves
// the HTTP status in status_.
int CSslConnection::Perform()
{
    CURL* curl = static_cast<CURL*>(internet_);
    transfer_->reply.clear();
    transfer_->readPosition = 0;
    transfer_->replyCut = false;
    transfer_->clientCertAsked = false;
    transfer_->timedOut = false;
    transfer_->abandoned = false;
    transfer_->uploaded = 0;
    transfer_->Touch();
    status_ = 0;
    CURLM* multi = transfer_->multi;
    // CURLE_OUT_OF_MEMORY stands when the handle cannot be added, or when curl_multi_perform fails
    // before any result is read.
    CURLcode rc = CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
        for (int running = 1;;) {
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                break;
            if (running == 0) {
                int left = 0;
                // The result comes from this handle's DONE message; other messages are drained.
                while (CURLMsg* message = curl_multi_info_read(multi, &left))
                    if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                        rc = message->data.result;
                break;
            }
            if (CallAbandonedNow()) {
                transfer_->abandoned = true;
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // libcurl shortens the wait to its own next time-out.
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(ABANDON_POLL_INTERVAL.count()), nullptr);
        }
        // Removing the handle lets the next send add it again to the same multi handle.
        curl_multi_remove_handle(multi, curl);
    }
    // A reply cut at replyLimit counts as success: the kept part is the answer.
    if (rc == CURLE_WRITE_ERROR && transfer_->replyCut)
        rc = CURLE_OK;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A proxy that refuses to open a tunnel answers the CONNECT, not the request.
    long connectStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    // A proxy that answers the CONNECT with 407 fails the transfer, but status_ then holds 407 and
    // rc is CURLE_OK, so SendRequest can answer the proxy's challenge.
    if (rc != CURLE_OK && connectStatus >= 300) {
        status = connectStatus;
        rc = CURLE_OK;
    }
    status_ = status;
    return rc;
}

bool CSslConnection::ClientCertificateWanted(int curlCode) const
{
    // A failure after a handshake in which the server never asked is never taken as a request for
    // a certificate.
    if (!transfer_->clientCertAsked)
        return false;
    // The server asked during the handshake and then broke the exchange off: it wanted a
    // certificate, or another one.
    switch (curlCode) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return true;
    default:
        return false;
    }
}

std::string CSslConnection::FailureText(uint32_t code) const
{
    std::string text = "Cannot perform http request";
    // The give-up reason is named before the code: Perform reports a given-up call as
    // CURLE_ABORTED_BY_CALLBACK, and FailureCode maps that to INET_ERROR_CONNECTION_ABORTED.
    if (transfer_->abandoned)
        return text + ", the call was given up";
    switch (code) {
    case INET_ERROR_TIMEOUT:
        return text + ", time-out";
    case INET_ERROR_NAME_NOT_RESOLVED:
        return text + ", host name not found";
    case INET_ERROR_CANNOT_CONNECT:
        return text + ", connection refused or unreachable";
    case INET_ERROR_CONNECTION_ABORTED:
    case INET_ERROR_CONNECTION_RESET:
        return text + ", the connection was closed";
    case INET_ERROR_REDIRECT_FAILED:
        return text + ", too many redirections";
    case INET_ERROR_INVALID_SERVER_RESPONSE:
        return text + ", not an HTTP answer";
    case INET_ERROR_INVALID_URL:
        // An answer in no protocol at all, or a redirection to another scheme, ends here too.
        return text + ", address or protocol not allowed";
    case INET_ERROR_INVALID_CA:
        return text + ", the server's certificate is not trusted";
    case INET_ERROR_CERT_NAME_INVALID:
        return text + ", the server's certificate is for another name";
    case INET_ERROR_CERT_DATE_INVALID:
        return text + ", the server's certificate is expired or not yet valid";
    case INET_ERROR_CERT_REVOKED:
        return text + ", the server's certificate is revoked";
    case INET_ERROR_SEC_INVALID_CERT:
        return text + ", the server's certificate is not for a server";
    case INET_ERROR_SECURITY_CHANNEL:
        return text + ", no secure channel";
    default:
        return text;
    }
}

uint32_t CSslConnection::FailureCode(int curlCode) const
{
    CURL* curl = static_cast<CURL*>(internet_);
    switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT:
        return INET_ERROR_TIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK:
        // Both Progress's idle stop and Perform's give-up arrive as CURLE_ABORTED_BY_CALLBACK;
        // timedOut tells them apart.
        return transfer_->timedOut ? INET_ERROR_TIMEOUT : INET_ERROR_CONNECTION_ABORTED;
    case CURLE_COULDNT_CONNECT:
        return INET_ERROR_CANNOT_CONNECT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return INET_ERROR_NAME_NOT_RESOLVED;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return INET_ERROR_INVALID_URL;
    case CURLE_TOO_MANY_REDIRECTS:
        return INET_ERROR_REDIRECT_FAILED;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return INET_ERROR_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return INET_ERROR_CONNECTION_RESET;
    case CURLE_WEIRD_SERVER_REPLY:
        return INET_ERROR_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
        return INET_ERROR_NO_MEMORY;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = X509_V_OK;
        curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
        // OpenSSL's verify result splits the failure. Any reason not listed, such as an unknown
        // issuer, is reported as an untrusted certificate.
        switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return INET_ERROR_CERT_NAME_INVALID;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return INET_ERROR_CERT_DATE_INVALID;
        case X509_V_ERR_CERT_REVOKED:
            return INET_ERROR_CERT_REVOKED;
        case X509_V_ERR_INVALID_PURPOSE:
            return INET_ERROR_SEC_INVALID_CERT;
        default:
            return INET_ERROR_INVALID_CA;
        }
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
        return INET_ERROR_SECURITY_CHANNEL;
    default:
        return INET_ERROR_INTERNAL;
    }
}

bool CSslConnection::SendRequest(const char* headers, int headersLength, const void* body, size_t bodyLength,
                                 uint32_t* contentLength)
{
    try {
        if (!requestOpen_) {
            Fail("Cannot perform http request", INET_ERROR_INCORRECT_HANDLE_STATE);
            return false;
        }
        CURL* curl = static_cast<CURL*>(internet_);

        curl_slist_free_all(transfer_->headers);
        transfer_->headers = nullptr;
        bool hasContentType = false;
        if (headers != nullptr) {
            // A negative headersLength means text up to the nul; otherwise at most headersLength
            // bytes are read, stopping at a nul. Lines split on '\n', and trailing CR and spaces
            // are cut; empty lines are dropped.
            size_t length = headersLength < 0 ? std::strlen(headers) : strnlen(headers, static_cast<size_t>(headersLength));
            std::string text(headers, length);
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos)
                    end = text.size();
                std::string line = text.substr(start, end - start);
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                if (!line.empty()) {
                    // Only the first 13 characters are compared, so a line counts only when it
                    // starts with "Content-Type:" in any case.
                    hasContentType = hasContentType || ContainsNoCase(line.substr(0, 13), "content-type:");
                    transfer_->headers = curl_slist_append(transfer_->headers, line.c_str());
                }
                start = end + 1;
            }
        }
        // libcurl's own additions that the request never had: a form content type for a POST
        // without one, and the 100-continue pause before larger bodies.
        if (!hasContentType)
            transfer_->headers = curl_slist_append(transfer_->headers, "Content-Type:");
        // A header name with nothing after the colon makes libcurl leave out its own header of
        // that name.
        transfer_->headers = curl_slist_append(transfer_->headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer_->headers);

        static const char EMPTY = 0;
        // CURLOPT_POSTFIELDS needs a pointer even for a null body, so it points at a static empty
        // byte sent with size 0.
        const char* data = body != nullptr ? static_cast<const char*>(body) : &EMPTY;
        // A GET with a body goes out with CUSTOMREQUEST "GET" and the body; for a POST, POSTFIELDS
        // sets the method.
        if (verb_ == "POST" || bodyLength > 0) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? bodyLength : 0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb_ == "POST" ? nullptr : verb_.c_str());
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }

        // Every send of the exchange, answers to challenges included, takes what is left of the
        // one overall time: a server that challenges just before it runs out does not get it again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(overallTimeout_);
        auto timeLeft = [&]() {
            // With overallTimeout_ of 0 or less there is no deadline, and the time-outs Open set
            // stand for every send.
            if (overallTimeout_ <= 0)
                return true;
            const long left = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) {
                status_ = 0;  // no answer to this send
                return false;
            }
            // With an overall 30000 ms, a timeout_ of 10000 ms and 4000 ms left, the next send
            // gets 4000 ms in all and 4000 ms to connect.
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ > 0 ? std::min<long>(timeout_, left) : left);
            return true;
        };
        for (int n = 0;;) {
            // When MAX_SENDS is reached the exchange ends false without a new error, and the last
            // error is left as it was.
            if (n >= MAX_SENDS)
                return false;
            int rc;
            for (;;) {
                ModuleLog(TRACE_INFO, 0, "HTTP Send request:%d", n);
                rc = timeLeft() ? Perform() : CURLE_OPERATION_TIMEDOUT;
                // Once n reaches MAX_CHALLENGES, a further 401 or 407 is no longer answered; it
                // returns as a successful send whose status_ the caller reads.
                if (rc != CURLE_OK || n >= MAX_CHALLENGES)
                    break;
                if (status_ == 401) {
                    ModuleLog(TRACE_INFO, 0, "TSQUERY Basic auth required");
                    SetCredentials(false);
                } else if (status_ == 407) {
                    ModuleLog(TRACE_INFO, 0, "TSQUERY Proxy auth required");
                    SetCredentials(true);
                } else {
                    break;
                }
                ++n;
            }
            if (rc == CURLE_OK) {
                if (contentLength != nullptr) {
                    curl_off_t length = -1;
                    // An unknown length (-1) and zero both give 0; a length beyond 32 bits is
                    // clamped to UINT32_MAX.
                    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                    *contentLength = length > 0 ? static_cast<uint32_t>(std::min<curl_off_t>(length, UINT32_MAX)) : 0;
                }
                return true;
            }
            if (ClientCertificateWanted(rc)) {
                // A failed selection has already set the error code and called Close; only the
                // text is replaced here.
                if (!SelectClientCertificate()) {
                    lastErrorText_ = "Cannot perform http request, client authentication needed but couldnt detect "
                                     "required client certificate";
                    return false;
                }
                // The certificate goes in a new handshake, never over the refused connection.
                curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
                ++n;
                continue;
            }
            // Every other failure ends the exchange, with a code from the CURLcode and a text that
            // may name the reason.
            const uint32_t code = FailureCode(rc);
            Fail(FailureText(code).c_str(), code);
            return false;
        }
    } catch (const std::exception&) {
        Fail("Memory Exception occured", INET_ERROR_NO_MEMORY);
        return false;
    }
}

// Copies the next part of the kept reply and moves the read position, so calls read it in pieces.
// With a 1500-byte reply and calls asking 1024 bytes, they give 1024, 476, then 0. *size receives
// the count copied.
size_t CSslConnection::ReadAll(void* buffer, size_t* size)
{
    size_t wanted = size != nullptr ? *size : 0;
    size_t copied = 0;
    if (transfer_ != nullptr && buffer != nullptr) {
        const std::vector<unsigned char>& reply = transfer_->reply;
        copied = std::min(wanted, reply.size() - transfer_->readPosition);
        // An empty body has no bytes at all: its data() may be null, which memcpy must never see.
        if (copied > 0)
            std::memcpy(buffer, reply.data() + transfer_->readPosition, copied);
        transfer_->readPosition += copied;
    }
    if (size != nullptr)
        *size = copied;
    return copied;
}

bool CSslConnection::SelectClientCertificate()
{
    // A kind outside STORE_NAMES opens the store named by the empty string.
    const char* storeName = storeKind_ >= 0 && storeKind_ < static_cast<int>(std::size(STORE_NAMES))
                                ? STORE_NAMES[storeKind_]
                                : "";
    // The previous selection is dropped first. Each failure below ends with Close, so the request
    // must be opened again before another send.
    store_.reset();
    X509_free(clientCert_);
    clientCert_ = nullptr;
    EVP_PKEY_free(clientKey_);
    clientKey_ = nullptr;

    store_ = platform::CertStore::Open(storeName);
    if (store_ == nullptr) {
        Fail((std::string("Cannot open system store ") + storeName).c_str(), INET_ERROR_STORE_NOT_FOUND);
        Close();
        return false;
    }
    clientCert_ = FindClientCertificate();
    if (clientCert_ == nullptr) {
        Fail("Cannot find the required certificate", INET_ERROR_CERT_NOT_FOUND);
        Close();
        return false;
    }
    if (!LoadClientKey()) {
        Fail("Cannot set certificate context", INET_ERROR_NO_CLIENT_KEY);
        Close();
        return false;
    }
    return true;
}

bool CSslConnection::LoadClientKey()
{
    // A key given through SetClientKey is used without looking at the store; otherwise the PEM key
    // file that the store names for the certificate is read.
    if (callerKey_ != nullptr) {
        EVP_PKEY_up_ref(callerKey_);
        clientKey_ = callerKey_;
    } else {
        std::string keyFile = store_->KeyFileOf(clientCert_);
        if (BIO* file = keyFile.empty() ? nullptr : platform::OpenOutsideStream(keyFile.c_str())) {
            clientKey_ = PEM_read_bio_PrivateKey(file, nullptr, NoPassphrase, nullptr);
            BIO_free(file);
        }
    }
    // The key, wherever it came from, must match the certificate's public key.
    bool matches = clientKey_ != nullptr && X509_check_private_key(clientCert_, clientKey_) == 1;
    // Failed reads and a mismatch leave errors on the thread's OpenSSL error queue; later OpenSSL
    // calls would otherwise find them.
    ERR_clear_error();
    return matches;
}

X509* CSslConnection::FindClientCertificate()
{
    // An empty clientCertSubject_ selects no certificate at all.
    if (store_ == nullptr || clientCertSubject_.empty())
        return nullptr;
    STACK_OF(X509)* certs = store_->Enumerate();
    X509* found = nullptr;
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs) && found == nullptr; ++i) {
        X509* cert = sk_X509_value(certs, i);
        // The first certificate whose subject text holds clientCertSubject_, ignoring ASCII case,
        // wins. Its reference is raised only on a match, so it outlives the freeing of the stack.
        if (ContainsNoCase(SimpleNameText(X509_get_subject_name(cert)), clientCertSubject_) && X509_up_ref(cert) == 1)
            found = cert;
    }
    sk_X509_pop_free(certs, X509_free);
    return found;
}

// Searches the lines of the last answer for a name equal, in any case, to the text before the
// line's first ':'. Returns the value with surrounding white space cut: "content-length" finds
// "Content-Length: 12\r\n" and gives "12". A missing header and an empty value both give the empty
// string.
std::string CSslConnection::ResponseHeader(const std::string& name) const
{
    if (!transfer_) return {};
    for (const std::string& line : transfer_->answerHeaders) {
        const size_t colon = line.find(':');
        // A line without ':' gives npos, which never equals a name's size, so it never matches.
        if (colon != name.size() || strncasecmp(line.c_str(), name.c_str(), colon) != 0) continue;
        size_t begin = colon + 1, end = line.size();
        while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
        while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
        return line.substr(begin, end - begin);
    }
    return {};
}
