// Checks that ask responders over HTTP: `openssl ocsp` answering from the test PKI's database,
// and a loopback HTTP server answering what a broken or hostile responder would.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "engines/common/NetworkWait.h"
#include "engines/ocsp/OcspCheck.h"
#include "engines/ocsp/OcspCodes.h"
#include "engines/ocsp/OcspExchange.h"
#include "engines/ocsp/tests/OcspTestSupport.h"
#include "testing/Files.h"
#include "testing/peers/HttpPeer.h"
#include "testing/peers/OcspPeer.h"
#include "testing/peers/SilentPort.h"

namespace ocsptest {
namespace {

using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::HttpPeerOptions;
using lumadex::testsupport::OcspPeer;
using lumadex::testsupport::OcspPeerOptions;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::SilentPort;
using lumadex::testsupport::WriteFile;
using Clock = std::chrono::steady_clock;

// Nothing listens there: a connection is refused at once.
constexpr const char* DEAD_RESPONDER = "http://127.0.0.1:1/ocsp";

class OcspQueryTest : public OcspEngineTest {
 protected:
  void SetUp() override {
    OcspEngineTest::SetUp();
    Set("policy flag", Number(1));
  }
  // The check of a certificate of the test PKI against the responders of the list.
  Outcome CheckAt(const std::string& hosts, X509* cert) {
    Set("host name", hosts);
    return Check(cert, Cert("ca"));
  }
  static std::vector<std::string> ConnectionsLogged() {
    std::vector<std::string> hosts;
    for (const std::string& line : LogLines()) {
      size_t at = line.find("Connessione ad host: ");
      if (at != std::string::npos) hosts.push_back(line.substr(at + 21));
    }
    return hosts;
  }
};

TEST_F(OcspQueryTest, RealResponderAnswersGoodRevokedAndUnknown) {
  OcspPeerOptions options;
  options.nextUpdateMinutes = 60;
  OcspPeer responder(Pki(), options);
  const time_t now = time(nullptr);

  Outcome good = CheckAt(responder.Url(), Cert("signer"));
  EXPECT_EQ(good.code, 0) << LogText();
  EXPECT_EQ(good.reason, -1);
  EXPECT_EQ(good.text, "");
  EXPECT_EQ(good.noCheck, 1);
  ASSERT_EQ(sk_X509_num(good.certs), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(good.certs, 0), Cert("ocsp")), 0);
  EXPECT_NEAR(good.thisUpdate, now, 60);
  EXPECT_NEAR(good.nextUpdate, now + 3600, 60);
  EXPECT_EQ(good.revocationTime, -7);

  Outcome revoked = CheckAt(responder.Url(), Cert("revoked"));
  EXPECT_EQ(revoked.code, 0);
  EXPECT_EQ(revoked.reason, OCSP_REVOKED_STATUS_KEYCOMPROMISE);
  EXPECT_GT(revoked.revocationTime, now - 86400);
  EXPECT_LE(revoked.revocationTime, now + 5);

  Outcome unknown = CheckAt(responder.Url(), Cert("unknown"));
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.reason, -2);
  EXPECT_EQ(unknown.revocationTime, -7);
  EXPECT_TRUE(LogContains("TUTTO OK"));
}

TEST_F(OcspQueryTest, ResponderEchoesTheNonce) {
  OcspPeer responder(Pki());
  OcspRequest request;
  ASSERT_TRUE(BuildOcspRequest(Cert("signer"), Cert("ca"), &request));
  ResponsePtr response(PostOcspRequest(responder.Url(), request.der, 10000));
  ASSERT_NE(response, nullptr);
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(response.get());
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(OCSP_check_nonce(request.request, basic), 1);
  OCSP_BASICRESP_free(basic);
}

TEST_F(OcspQueryTest, RevocationWithoutReasonIsNeverGood) {
  // The same database with the reason taken off the revoked certificate's line.
  std::string index = dir / "index.txt";
  WriteFile(index, std::regex_replace(ReadFile(Pki().CaIndex()), std::regex(",keyCompromise"), ""));
  // Several certificates share a subject; the attributes file says that is allowed.
  WriteFile(index + ".attr", ReadFile(Pki().CaIndex() + ".attr"));
  OcspPeerOptions options;
  options.index = index;
  OcspPeer responder(Pki(), options);
  Outcome revoked = CheckAt(responder.Url(), Cert("revoked"));
  EXPECT_EQ(revoked.code, 0);
  EXPECT_EQ(revoked.reason, OCSP_REVOKED_STATUS_UNSPECIFIED);
}

TEST_F(OcspQueryTest, ResponsesBeyondTheOldBufferAreReadWhole) {
  // Every certificate of the test PKI in each response: far beyond 5000 bytes.
  std::string others = dir / "others.pem";
  std::vector<X509*> certs;
  for (const char* kind : {"ca", "signer", "qualified", "encrypt", "tsa", "server", "client", "qc", "revoked"})
    certs.push_back(Cert(kind));
  WritePem(others, certs);
  OcspPeerOptions options;
  options.otherCerts = others;
  OcspPeer responder(Pki(), options);
  Outcome good = CheckAt(responder.Url(), Cert("signer"));
  EXPECT_EQ(good.code, 0) << LogText();
  EXPECT_EQ(sk_X509_num(good.certs), 1 + static_cast<int>(certs.size()));
}

TEST_F(OcspQueryTest, ResponseWithoutCertificatesIsRefused) {
  OcspPeerOptions options;
  options.noCerts = true;
  OcspPeer responder(Pki(), options);
  Outcome out = CheckAt(responder.Url(), Cert("signer"));
  EXPECT_EQ(out.code, OCSP_NO_CERTS_IN_RESPONSE);
  EXPECT_EQ(out.reason, -7);
  EXPECT_EQ(out.noCheck, -7);
  EXPECT_EQ(out.certs, nullptr);
  EXPECT_EQ(out.text, OCSP_FAILED_TEXT);
}

TEST_F(OcspQueryTest, ResponderOutsideTheIssuersTrustNeedsTheSetting) {
  OwnResponder own = MakeOwnResponder(dir.path, "fiducia");
  OcspPeerOptions options;
  options.signerCert = own.certFile;
  options.signerKey = own.keyFile;
  OcspPeer responder(Pki(), options);

  Outcome refused = CheckAt(responder.Url(), Cert("revoked"));
  EXPECT_TRUE(refused.code == OCSP_BAD_RESPONSE_SIGNATURE || refused.code >= 6000) << refused.code;
  EXPECT_EQ(refused.reason, -7) << "an unverified answer tells nothing";
  EXPECT_TRUE(LogContains("ERRORE verifica response"));

  Set("trusted responders", options.signerCert);
  Outcome accepted = CheckAt(responder.Url(), Cert("revoked"));
  EXPECT_EQ(accepted.code, 0);
  EXPECT_EQ(accepted.reason, OCSP_REVOKED_STATUS_KEYCOMPROMISE);
}

TEST_F(OcspQueryTest, SettingFirstThenTheCertificatesResponder) {
  OcspPeer responder(Pki());
  // The responder knows certificates by serial: this one passes for the good "signer".
  X509Ptr cert = IssueCert(0x1001, "OCSP;URI:" + responder.Url("/dalcertificato"));
  Set("policy flag", Number(2));

  EXPECT_EQ(CheckAt(DEAD_RESPONDER, cert.get()).code, 0);
  EXPECT_EQ(ConnectionsLogged(), (std::vector<std::string>{DEAD_RESPONDER, responder.Url("/dalcertificato")}));

  ClearLog();
  X509Ptr deadInCertificate = IssueCert(0x1001, std::string("OCSP;URI:") + DEAD_RESPONDER);
  EXPECT_EQ(CheckAt(responder.Url(), deadInCertificate.get()).code, 0);
  EXPECT_EQ(ConnectionsLogged(), (std::vector<std::string>{responder.Url()}));

  // From the certificate alone.
  Set("policy flag", Number(0));
  EXPECT_EQ(CheckAt("", cert.get()).code, 0);
  EXPECT_EQ(CheckAt("", deadInCertificate.get()).code, OCSP_NO_RESPONDER_ANSWERED);
}

TEST_F(OcspQueryTest, BrokenAnswersGiveNoResponseAndTheNextResponderIsAsked) {
  HttpPeer peer;
  OcspPeer responder(Pki());
  Set("timeout", Number(2));

  // A well-formed response to another request, and one as long as the limit allows.
  OcspRequest other;
  ASSERT_TRUE(BuildOcspRequest(Cert("signer"), Cert("ca"), &other));
  Bytes valid = Der(MakeResponse(other, {}).get());
  auto padded = [&](size_t target) {
    std::vector<X509*> certs = {Cert("ocsp")};
    const size_t certSize = static_cast<size_t>(i2d_X509(Cert("ca"), nullptr));
    ResponsePlan plan;
    plan.certs = certs;
    size_t base = Der(MakeResponse(other, plan).get()).size();
    while (base + certSize * (certs.size()) < target) certs.push_back(Cert("ca"));
    plan.certs = certs;
    return Der(MakeResponse(other, plan).get());
  };
  Bytes longest = padded(OCSP_REPLY_LIMIT - 4096);
  Bytes tooLong = padded(OCSP_REPLY_LIMIT + 4096);
  ASSERT_LE(longest.size(), OCSP_REPLY_LIMIT);
  ASSERT_GT(tooLong.size(), OCSP_REPLY_LIMIT);

  struct Case {
    const char* name;
    std::string path;
    Bytes body;
    int alone;  // the code when this peer is the only responder
  };
  const Case cases[] = {
      {"garbage", "/fixed", Bytes{'n', 'o', 'n', ' ', 'o', 'c', 's', 'p'}, OCSP_NO_RESPONDER_ANSWERED},
      {"empty", "/fixed", Bytes{}, OCSP_NO_RESPONDER_ANSWERED},
      {"truncated", "/fixed", Bytes(valid.begin(), valid.begin() + valid.size() / 2), OCSP_NO_RESPONDER_ANSWERED},
      {"server error page", "/status/500", Bytes{}, OCSP_NO_RESPONDER_ANSWERED},
      // Whatever it holds, an answer with another status than 2xx is not read.
      {"a response sent with status 500", "/status/500/fixed", valid, OCSP_NO_RESPONDER_ANSWERED},
      {"beyond the limit", "/fixed", tooLong, OCSP_NO_RESPONDER_ANSWERED},
      // Read whole and parsed: it fails on its nonce, as an answer to another request.
      {"within the limit", "/fixed", longest, OCSP_NONCE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SetBody(c.body);
    EXPECT_EQ(CheckAt(peer.Url(c.path), Cert("signer")).code, c.alone);
    if (c.alone == OCSP_NO_RESPONDER_ANSWERED) {
      Outcome next = CheckAt(peer.Url(c.path) + ";" + responder.Url(), Cert("signer"));
      EXPECT_EQ(next.code, 0);
      EXPECT_EQ(next.reason, -1);
    }
  }
}

// One time-out bounds the whole check, whatever number of responders the list names: one that
// holds the exchange to its end leaves no time for the next, and a certificate that names the
// same silent responder ten times costs no more than one. Only a responder that fails at once
// hands over to the next one. A call given up asks no responder after the one it was asking.
TEST_F(OcspQueryTest, SlowAndSilentRespondersEndWithinTheTimeOut) {
  HttpPeer peer;
  SilentPort silent(SilentPort::Kind::TakesAndNeverAnswers);
  OcspPeer responder(Pki());
  Set("timeout", Number(1));
  std::string tenTimes;
  for (int i = 0; i < 10; ++i) tenTimes += (i ? "," : "") + std::string("OCSP;URI:") + silent.Url();
  X509Ptr silentTenTimes = IssueCert(0x1001, tenTimes);
  struct Case {
    std::string what;
    int policy;
    std::string hosts;
    X509* cert;
    bool givenUp = false;  // the caller gives the call up once the first responder is asked
  };
  // The peer would hold its answer for 30 s; the exchange may last one, a second send in answer
  // to a challenge that came just before its end included.
  const Case cases[] = {
      {"an answer held back", 1, peer.Url("/slow/30000/fixed") + ";" + responder.Url(), Cert("signer")},
      {"a silent responder", 1, silent.Url() + ";" + responder.Url(), Cert("signer")},
      {"a challenge late in the time-out", 1, peer.Url("/slow/700/auth/fixed") + ";" + responder.Url(), Cert("signer")},
      {"a silent responder ten times in the certificate", 0, "", silentTenTimes.get()},
      {"the setting's responder, then the certificate's", 2, silent.Url(), silentTenTimes.get()},
      {"a call given up", 2, silent.Url(), silentTenTimes.get(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set("policy flag", Number(c.policy));
    const auto start = Clock::now();
    ClearLog();
    if (c.givenUp) SetCallAbandonedProbe([] { return lumadex::testsupport::HostLogContains("Connessione ad host") ? 1 : 0; });
    EXPECT_EQ(CheckAt(c.hosts, c.cert).code, OCSP_NO_RESPONDER_ANSWERED);
    SetCallAbandonedProbe(nullptr);
    EXPECT_TRUE(LogContains(c.givenUp ? "Verifica abbandonata" : "time-out")) << LogText();
    EXPECT_EQ(ConnectionsLogged().size(), 1u) << LogText();
    EXPECT_TRUE(LogContains("e i successivi non interrogati")) << LogText();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  Set("policy flag", Number(1));
  ClearLog();
  EXPECT_EQ(CheckAt(DEAD_RESPONDER + std::string(";") + responder.Url(), Cert("signer")).code, 0);
  EXPECT_EQ(ConnectionsLogged().size(), 2u);
}

TEST_F(OcspQueryTest, ProxyCredentialsComeFromTheLibrarysSettings) {
  OcspPeer responder(Pki());
  HttpPeerOptions options;
  options.proxyUser = "utenteproxy";
  options.proxyPassword = "parolaproxy";
  HttpPeer proxy(options);
  const char* saved = getenv("http_proxy");
  std::string previous = saved ? saved : "";
  setenv("http_proxy", proxy.ProxyUrl().c_str(), 1);

  Outcome refused = CheckAt(responder.Url(), Cert("signer"));
  Config()["BaseConfig\\ProxyUser"] = "utenteproxy";
  Config()["BaseConfig\\ProxyPassword"] = "parolaproxy";
  Outcome through = CheckAt(responder.Url(), Cert("signer"));
  if (saved)
    setenv("http_proxy", previous.c_str(), 1);
  else
    unsetenv("http_proxy");

  EXPECT_EQ(refused.code, OCSP_NO_RESPONDER_ANSWERED);
  EXPECT_EQ(through.code, 0) << LogText();
  std::vector<lumadex::testsupport::HttpPeerRequest> requests = proxy.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, responder.Url());
  EXPECT_EQ(requests.back().contentType, "application/ocsp-request");
  EXPECT_EQ(requests.back().proxyAuthorization, "Basic dXRlbnRlcHJveHk6cGFyb2xhcHJveHk=");
  EXPECT_EQ(LogText().find("parolaproxy"), std::string::npos);
}

}  // namespace
}  // namespace ocsptest
