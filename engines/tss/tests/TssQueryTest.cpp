// The engine's query: a time stamp over HTTP(S) or the RFC 3161 TCP protocol from the loopback
// authority, what odd, slow and broken authorities get from it, and what reaches the log.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/common/ModuleLog.h"
#include "engines/common/tests/TimeStampForge.h"
#include "engines/tss/TssQuery.h"
#include "engines/tss/tests/TssTestSupport.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/peers/HttpPeer.h"
#include "testing/peers/TsaPeer.h"

namespace {

using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::HttpPeerOptions;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TsaPeer;
using tsforge::Bytes;
using tsforge::Ptr;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The log, as the module's sink receives it.

std::mutex logLock;
std::vector<std::string> logLines;

void CaptureLog(int level, int code, const char* text) {
  std::lock_guard<std::mutex> lock(logLock);
  logLines.push_back(std::to_string(level) + "/" + std::to_string(code) + "/" + text);
}

std::string LogText() {
  std::lock_guard<std::mutex> lock(logLock);
  std::string all;
  for (const std::string& line : logLines) all += line + "\n";
  return all;
}

// ---------------------------------------------------------------------------------------------
// A peer that plays a script on the first connection: after reading what the client sends, each
// step waits its delay and sends its bytes; then the connection is closed. It stops early when
// the client goes away.

class ScriptedPeer {
 public:
  struct Step {
    int delayMs;
    std::string bytes;
  };

  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = tsstest::BindLoopback(&port_);
    if (listen(listener_, 4) != 0) {
      close(listener_);
      throw std::runtime_error("scripted peer: cannot listen");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A trickle: count steps of one byte each, delayMs apart.
  static std::vector<Step> Trickle(std::string head, int count, int delayMs) {
    std::vector<Step> steps{{0, std::move(head)}};
    for (int i = 0; i < count; ++i) steps.push_back({delayMs, "x"});
    return steps;
  }

 private:
  // Waits up to ms for fd; false on time-out or when stopping.
  bool Wait(int fd, int ms) {
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); !stop_;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (!stop_ && !Wait(listener_, 50)) {
    }
    if (stop_) return;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    char buffer[65536];
    while (Wait(connection, 150) && recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    for (const Step& step : script_) {
      // Readable while waiting means the client has closed (it sends nothing more).
      if (stop_ || Wait(connection, step.delayMs)) break;
      if (send(connection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(connection);
  }

  std::vector<Step> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------

const std::string DATA = "contratto di fornitura n. 42";

struct Request {
  int http = tss::QUERY_HTTP;
  std::string target;
  int timeout = 10;
  std::string user;
  std::string password;
  const void* data = DATA.data();
  int length = static_cast<int>(DATA.size());
  int digest = 0;
  // A reply made before the query cannot carry back the query's nonce.
  bool noNonce = false;
};

int Stamp(const Request& r, Ptr<PKCS7>* token = nullptr) {
  tss::CTimeStampCli client;
  PKCS7* raw = nullptr;
  int code = client.Query(r.http, r.target.c_str(), r.timeout, r.user.c_str(), r.password.c_str(), "", "", "",
                          r.data, r.length, r.digest, nullptr, r.noNonce, true, token ? &raw : nullptr, nullptr);
  if (token) token->reset(raw);
  return code;
}

// A granted reply over data, as an authority that signs with the test PKI's TSA makes it.
Ptr<PKCS7> TokenOver(const std::string& data) {
  tsforge::TokenRecipe recipe;
  recipe.hashed = tsforge::Sha256(data);
  return tsforge::MakeToken(recipe);
}

// The DER of the token inside a reply.
Bytes TokenIn(const Bytes& reply) {
  const unsigned char* in = reply.data();
  Ptr<TS_RESP> response(d2i_TS_RESP(nullptr, &in, static_cast<long>(reply.size())));
  return response ? tsforge::Der(TS_RESP_get_token(response.get())) : Bytes{};
}

int ImprintNid(PKCS7* token) {
  Ptr<TS_TST_INFO> info(PKCS7_to_TS_TST_INFO(token));
  return OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()))->algorithm);
}

class TssQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tsa_ = std::make_unique<TsaPeer>(SharedTestPki()); }
  static void TearDownTestSuite() { tsa_.reset(); }
  void SetUp() override {
    tsa_->ServeTimeStamps();
    {
      std::lock_guard<std::mutex> lock(logLock);
      logLines.clear();
    }
    SetModuleLogSink(CaptureLog);
  }
  void TearDown() override { SetModuleLogSink(nullptr); }

  static TsaPeer& Tsa() { return *tsa_; }
  static Request Over(int http) {
    Request r;
    r.http = http;
    r.target = http == tss::QUERY_HTTP ? Tsa().HttpUrl() : Tsa().TcpAddress();
    return r;
  }

 private:
  static std::unique_ptr<TsaPeer> tsa_;
};

std::unique_ptr<TsaPeer> TssQuery::tsa_;

TEST_F(TssQuery, TokensOverBothTransportsVerifyWithOpenssl) {
  struct Case {
    int digest;
    int nid;
  };
  for (int http : {tss::QUERY_HTTP, tss::QUERY_TCP}) {
    for (Case c : {Case{0, NID_sha256}, Case{TSCLI_DIGEST_SHA1, NID_sha1}, Case{TSCLI_DIGEST_RIPEMD160, NID_ripemd160}}) {
      SCOPED_TRACE("http " + std::to_string(http) + " digest " + std::to_string(c.digest));
      Request r = Over(http);
      r.digest = c.digest;
      Ptr<PKCS7> token;
      ASSERT_EQ(Stamp(r, &token), 0) << LogText();
      EXPECT_EQ(ImprintNid(token.get()), c.nid);
      std::string output;
      EXPECT_TRUE(tsstest::OpensslVerifies(DATA, token.get(), &output)) << output;

      // The request as sent: a nonce, no policy, the signer's certificate asked for.
      Bytes sent = Tsa().LastRequest();
      const unsigned char* in = sent.data() + (http == tss::QUERY_TCP ? 5 : 0);
      Ptr<TS_REQ> request(d2i_TS_REQ(nullptr, &in, static_cast<long>(sent.size() - (in - sent.data()))));
      ASSERT_NE(request, nullptr);
      EXPECT_NE(TS_REQ_get_nonce(request.get()), nullptr);
      EXPECT_EQ(TS_REQ_get_policy_id(request.get()), nullptr);
      EXPECT_EQ(TS_REQ_get_cert_req(request.get()), 1);
    }
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("3/0/TSQUERY inizio\n3/0/TSQUERY richiesta via http URL:" + Tsa().HttpUrl() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("3/0/TSQUERY richiesta via socket server:" + Tsa().TcpAddress() + "\n3/0/TSQUERY fine\n"),
            std::string::npos)
      << log;
}

TEST_F(TssQuery, DataComesAsBufferFileOrReadyDigest) {
  TempDir dir;
  std::ofstream(dir / "documento.txt", std::ios::binary) << DATA;
  Bytes digest = tsforge::Sha256(DATA);
  std::string hex;
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  const std::string file = dir / "documento.txt";
  const std::string missing = dir / "assente.txt";

  struct Case {
    const char* name;
    const void* data;
    int length;
    int code;
  };
  for (const Case& c : {Case{"file", file.c_str(), 0, 0}, Case{"file, length -1", file.c_str(), -1, 0},
                        Case{"digest", hex.c_str(), TSCLI_DATA_HEX_DIGEST, 0},
                        Case{"missing file", missing.c_str(), 0, TSCLI_ERR_DATA_SOURCE}}) {
    Request r = Over(tss::QUERY_HTTP);
    r.data = c.data;
    r.length = c.length;
    Ptr<PKCS7> token;
    EXPECT_EQ(Stamp(r, &token), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_TRUE(tsstest::OpensslVerifies(DATA, token.get())) << c.name;
    }
  }
}

TEST_F(TssQuery, RepliesGiveTheirCodesOverEitherTransport) {
  const Bytes good = tsforge::MakeReply(TS_STATUS_GRANTED, TokenOver(DATA).get());
  // Above the 50000 bytes a reply buffer of old held, and still a valid reply: the token carries
  // many certificates.
  Ptr<PKCS7> heavy = TokenOver(DATA);
  Ptr<X509> ca;
  {
    BIO* in = BIO_new_file(SharedTestPki().CertPem("ca").c_str(), "r");
    ca.reset(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
  }
  for (int i = 0; i < 80; ++i) PKCS7_add_certificate(heavy.get(), ca.get());
  const Bytes large = tsforge::MakeReply(TS_STATUS_GRANTED, heavy.get());
  ASSERT_GT(large.size(), 50000u);
  const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>Servizio non disponibile</body></html>";

  struct Case {
    const char* name;
    Bytes body;
    int flag;
    int httpCode;
    int tcpCode;
  };
  const Case cases[] = {
      {"granted", good, TSA_MSG_FINAL_REPLY, 0, 0},
      {"granted, large", large, TSA_MSG_FINAL_REPLY, 0, 0},
      {"granted with modifications",
       tsforge::MakeReply(TS_STATUS_GRANTED_WITH_MODS, TokenOver(DATA).get()), TSA_MSG_FINAL_REPLY, 0, 0},
      {"html page", Bytes(html.begin(), html.end()), TSA_MSG_FINAL_REPLY, TSCLI_ERR_NOT_A_RESPONSE,
       TSCLI_ERR_NOT_A_RESPONSE},
      {"truncated reply", Bytes(good.begin(), good.begin() + good.size() / 2), TSA_MSG_FINAL_REPLY,
       TSCLI_ERR_NOT_A_RESPONSE, TSCLI_ERR_NOT_A_RESPONSE},
      // No bytes at all over HTTP is a failed read; over TCP an empty message.
      {"empty", Bytes{}, TSA_MSG_FINAL_REPLY, TSCLI_ERR_RECEIVE, TSCLI_ERR_NOT_A_RESPONSE},
      {"rejection", tsforge::MakeReply(TS_STATUS_REJECTION, nullptr), TSA_MSG_FINAL_REPLY, TSCLI_ERR_STATUS,
       TSCLI_ERR_STATUS},
      {"token over other data", tsforge::MakeReply(TS_STATUS_GRANTED, TokenOver("altri dati").get()),
       TSA_MSG_FINAL_REPLY, TSCLI_ERR_IMPRINT_MISMATCH, TSCLI_ERR_IMPRINT_MISMATCH},
      // The TCP framing's flags mean nothing over HTTP.
      {"error message", Bytes{'n', 'o'}, TSA_MSG_ERROR_REPLY, TSCLI_ERR_NOT_A_RESPONSE, TSCLI_ERR_ERROR_MESSAGE},
      {"unknown flag", good, 3, 0, TSCLI_ERR_REPLY_FLAG},
  };
  for (const Case& c : cases) {
    Tsa().ServeReply(c.body, c.flag);
    for (int http : {tss::QUERY_HTTP, tss::QUERY_TCP}) {
      const int expected = http == tss::QUERY_HTTP ? c.httpCode : c.tcpCode;
      Request r = Over(http);
      r.noNonce = true;
      Ptr<PKCS7> token;
      EXPECT_EQ(Stamp(r, &token), expected) << c.name << " http " << http;
      EXPECT_EQ(token != nullptr, expected == 0) << c.name << " http " << http;
      if (expected == 0) {
        EXPECT_EQ(tsforge::Der(token.get()), TokenIn(c.body)) << c.name << " http " << http;
      }
    }
  }
  // What was no response is in the log as text, with its code; the query ends with the code.
  const std::string log = LogText();
  EXPECT_NE(log.find("3/20406/TSQUERY responso:" + html + "\n1/20406/TSQUERY fine\n"), std::string::npos) << log;
}

TEST_F(TssQuery, RepliesAreBoundedWithoutBeingCut) {
  HttpPeer peer;
  struct Case {
    size_t size;
    int code;
  };
  // A reply of the largest accepted size is parsed whole (it is no response); one byte more is
  // refused as a failed read.
  for (Case c : {Case{TSA_MAX_MESSAGE_BODY, TSCLI_ERR_NOT_A_RESPONSE}, Case{TSA_MAX_MESSAGE_BODY + 1, TSCLI_ERR_RECEIVE},
                 Case{64 * 1024 * 1024, TSCLI_ERR_RECEIVE}}) {
    Request r;
    r.target = peer.Url("/bytes/" + std::to_string(c.size));
    EXPECT_EQ(Stamp(r), c.code) << c.size;
  }
}

TEST_F(TssQuery, SilentSlowAndBrokenAuthoritiesFailWithinTheTimeOut) {
  const int timeout = 1;
  HttpPeer http;
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: 4000\r\n\r\n";
  const std::string tcpHeader = std::string("\0\0\x0f\xa0\x05", 5);  // 4000 bytes announced, finalMsgRep
  // A sound reply whose header and body each come within the time-out, the two together not.
  const Bytes good = tsforge::MakeReply(TS_STATUS_GRANTED, TokenOver(DATA).get());
  const uint32_t field = static_cast<uint32_t>(good.size() + 1);
  const std::string framed = std::string{static_cast<char>(field >> 24), static_cast<char>(field >> 16),
                                         static_cast<char>(field >> 8), static_cast<char>(field), '\x05'} +
                             std::string(good.begin(), good.end());
  std::vector<ScriptedPeer::Step> halves;
  for (size_t i = 0; i < 5; ++i) halves.push_back({i == 0 ? 0 : 100, framed.substr(i, 1)});
  for (size_t part = 0, size = (framed.size() - 5) / 3 + 1; part < 3; ++part)
    halves.push_back({250, framed.substr(5 + part * size, size)});
  const std::string timedOut = "TSQUERY errore http:Cannot perform http request, time-out (12002)";
  const std::string closed = "TSQUERY errore http:Cannot perform http request, the connection was closed (12030)";
  struct Case {
    const char* name;
    int http;
    std::function<std::string()> start;  // serves the case, answers the target
    int code;
    std::string logged;  // what the log says failed
  };
  std::unique_ptr<ScriptedPeer> scripted;
  auto play = [&](std::vector<ScriptedPeer::Step> script, bool overHttp) {
    scripted = std::make_unique<ScriptedPeer>(std::move(script));
    return overHttp ? scripted->Url() : scripted->Address();
  };
  const Case cases[] = {
      {"tcp, no answer", tss::QUERY_TCP,
       [&] {
         Tsa().ServeNothing();
         return Tsa().TcpAddress();
       },
       TSCLI_ERR_RECEIVE, "TSQUERY errore socket:tempo scaduto"},
      {"http, no answer", tss::QUERY_HTTP,
       [&] {
         Tsa().ServeNothing();
         return Tsa().HttpUrl();
       },
       TSCLI_ERR_SEND, timedOut},
      {"http, answer after 5 s", tss::QUERY_HTTP, [&] { return http.Url("/slow/5000/fixed"); }, TSCLI_ERR_SEND,
       timedOut},
      // The second send, in answer to a challenge that came near the end, has what is left.
      {"http, challenge just before the time-out", tss::QUERY_HTTP,
       [&] { return http.Url("/slow/700/auth/fixed"); }, TSCLI_ERR_SEND, timedOut},
      {"http, body trickling", tss::QUERY_HTTP, [&] { return play(ScriptedPeer::Trickle(headers, 60, 100), true); },
       TSCLI_ERR_RECEIVE, timedOut},
      {"http, no status line yet", tss::QUERY_HTTP, [&] { return play(ScriptedPeer::Trickle("HTTP/1.", 60, 100), true); },
       TSCLI_ERR_SEND, timedOut},
      // Once the status line came, what fails is reading the answer.
      {"http, headers trickling", tss::QUERY_HTTP,
       [&] { return play(ScriptedPeer::Trickle("HTTP/1.1 200 OK\r\nX-Lento: ", 60, 100), true); }, TSCLI_ERR_RECEIVE,
       timedOut},
      {"tcp, body trickling", tss::QUERY_TCP, [&] { return play(ScriptedPeer::Trickle(tcpHeader, 60, 100), false); },
       TSCLI_ERR_RECEIVE, "TSQUERY errore socket:tempo scaduto"},
      // The time-out bounds the exchange, not each read.
      {"tcp, header and body each within the time-out", tss::QUERY_TCP, [&] { return play(halves, false); },
       TSCLI_ERR_RECEIVE, "TSQUERY errore socket:tempo scaduto"},
      {"http, body cut short", tss::QUERY_HTTP, [&] { return play({{0, headers + "0123456789"}}, true); },
       TSCLI_ERR_RECEIVE, closed},
      {"tcp, body cut short", tss::QUERY_TCP, [&] { return play({{0, tcpHeader + "0123456789"}}, false); },
       TSCLI_ERR_RECEIVE, "TSQUERY errore socket:connessione chiusa dall'autorita'"},
      {"http, garbage instead of HTTP", tss::QUERY_HTTP, [&] { return play({{0, "\x16\x03\x01garbage\r\n\r\n"}}, true); },
       TSCLI_ERR_SEND, "TSQUERY errore http:Cannot perform http request, address or protocol not allowed (12005)"},
      {"tcp, closed at once", tss::QUERY_TCP, [&] { return play({}, false); }, TSCLI_ERR_RECEIVE,
       "TSQUERY errore socket:connessione chiusa dall'autorita'"},
      {"tcp, reply above the limit", tss::QUERY_TCP,
       [&] { return play({{0, std::string("\x7f\xff\xff\xff\x05", 5)}}, false); }, TSCLI_ERR_RECEIVE,
       "TSQUERY errore socket:responso oltre il limite"},
  };
  for (const Case& c : cases) {
    Request r;
    r.http = c.http;
    r.target = c.start();
    r.timeout = timeout;
    r.noNonce = true;
    {
      std::lock_guard<std::mutex> lock(logLock);
      logLines.clear();
    }
    auto begin = Clock::now();
    EXPECT_EQ(Stamp(r), c.code) << c.name;
    // Bounded: each wait at most the time-out, never the peer's pace.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3 * timeout + 2)) << c.name;
    EXPECT_NE(LogText().find("/" + std::to_string(c.code) + "/" + c.logged + "\n"), std::string::npos)
        << c.name << "\n" << LogText();
    scripted.reset();
    Tsa().ServeTimeStamps();
  }
}

// Only a 2xx answer is the authority's reply; another status says the exchange failed, whatever
// its body (here a sound token for the query).
TEST_F(TssQuery, OnlyASuccessfulHttpAnswerIsTheReply) {
  struct Case {
    int status;
    int code;
  };
  for (Case c : {Case{200, 0}, Case{202, 0}, Case{404, TSCLI_ERR_RECEIVE}, Case{500, TSCLI_ERR_RECEIVE}}) {
    Tsa().ServeTimeStamps(c.status);
    Ptr<PKCS7> token;
    EXPECT_EQ(Stamp(Over(tss::QUERY_HTTP), &token), c.code) << c.status;
    EXPECT_EQ(token != nullptr, c.code == 0) << c.status;
    if (c.code != 0) {
      EXPECT_NE(LogText().find("1/20403/TSQUERY errore http:stato HTTP " + std::to_string(c.status) + "\n"),
                std::string::npos)
          << LogText();
    }
  }
}

TEST_F(TssQuery, CredentialsAnswerTheChallengeAndStayOutOfTheLog) {
  const std::string password = "Segreto!9";
  HttpPeerOptions options;
  options.user = "mario";
  options.password = password;
  HttpPeer peer(options);
  const Bytes good = tsforge::MakeReply(TS_STATUS_GRANTED, TokenOver(DATA).get());
  peer.SetBody(good);

  Request r;
  r.target = peer.Url("/auth/fixed");
  r.user = "mario";
  r.password = password;
  r.noNonce = true;
  EXPECT_EQ(Stamp(r), 0) << LogText();
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "-");  // nothing before the challenge
  EXPECT_EQ(requests[1].authorization, "Basic bWFyaW86U2VncmV0byE5");
  EXPECT_EQ(requests[1].contentType, "application/timestamp-query");

  // The same credentials inside the URL.
  const std::string port = std::to_string(peer.Port());
  r.target = "http://mario:" + password + "@127.0.0.1:" + port + "/auth/fixed";
  r.user = r.password = "";
  EXPECT_EQ(Stamp(r), 0) << LogText();

  // A wrong password: the challenge answer (401) is not the authority's reply.
  r.target = peer.Url("/auth/fixed");
  r.user = "mario";
  r.password = "sbagliata";
  EXPECT_EQ(Stamp(r), TSCLI_ERR_RECEIVE);

  // Addresses that do not parse reach no server, and the log shows nothing after their scheme.
  for (const std::string& url : {" http://mario:" + password + "@127.0.0.1:" + port + "/auth/fixed",
                                 "http:/mario:" + password + "@127.0.0.1:" + port + "/auth/fixed"}) {
    peer.Clear();
    r.target = url;
    EXPECT_EQ(Stamp(r), TSCLI_ERR_SEND) << url;
    EXPECT_TRUE(peer.Requests().empty()) << url;
    const std::string log = LogText();
    const size_t shown = log.rfind("URL:");
    ASSERT_NE(shown, std::string::npos) << log;
    EXPECT_EQ(log.substr(shown, log.find('\n', shown) - shown), "URL:indirizzo non valido (http:...)") << log;
  }

  const std::string log = LogText();
  EXPECT_NE(log.find("URL:http://127.0.0.1:" + port + "/auth/fixed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TSQUERY Basic auth required\n"), std::string::npos) << log;
  // Neither the password nor the user's name.
  for (const std::string& secret : {password, std::string("sbagliata"), std::string("mario")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

}  // namespace
