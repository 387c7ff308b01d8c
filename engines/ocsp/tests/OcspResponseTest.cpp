// The checks of one responder's answer, on responses made for the request at hand.
#include <openssl/err.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>

#include "engines/ocsp/OcspCodes.h"
#include "engines/ocsp/OcspResponse.h"
#include "engines/ocsp/tests/OcspTestSupport.h"

namespace ocsptest {
namespace {

// A refused signature: the engine's code or OpenSSL's reason for it.
constexpr int REFUSED = -1;

struct Case {
  const char* name;
  std::function<void(ResponsePlan&)> change;
  int code;          // REFUSED: 12012 or a packed OpenSSL error
  bool statusFound;
  int reason = -1;
};

class OcspResponseTest : public OcspEngineTest {
 protected:
  OcspRequest request;
  void SetUp() override {
    OcspEngineTest::SetUp();
    ASSERT_TRUE(BuildOcspRequest(Cert("signer"), Cert("ca"), &request));
  }
  int CheckAnswer(const ResponsePlan& plan, OcspVerdict* verdict, STACK_OF(X509)* trusted = nullptr) {
    ResponsePtr response = MakeResponse(request, plan);
    EXPECT_NE(response, nullptr);
    return CheckOcspResponse(request, response.get(), Cert("ca"), trusted, verdict);
  }
  static bool IsRefusal(int code) { return code == OCSP_BAD_RESPONSE_SIGNATURE || code >= 6000; }
};

TEST_F(OcspResponseTest, RequestCarriesOneIdentifierAndANonce) {
  const unsigned char* p = request.der.data();
  OCSP_REQUEST* parsed = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(request.der.size()));
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(OCSP_request_onereq_count(parsed), 1);
  EXPECT_EQ(OCSP_id_cmp(OCSP_onereq_get0_id(OCSP_request_onereq_get0(parsed, 0)), request.id), 0);
  EXPECT_GE(OCSP_REQUEST_get_ext_by_NID(parsed, NID_id_pkix_OCSP_Nonce, -1), 0);
  OCSP_REQUEST_free(parsed);

  OcspRequest second;
  ASSERT_TRUE(BuildOcspRequest(Cert("signer"), Cert("ca"), &second));
  EXPECT_NE(request.der, second.der) << "a nonce must differ between requests";
  OcspRequest none;
  EXPECT_FALSE(BuildOcspRequest(Cert("signer"), nullptr, &none));
}

TEST_F(OcspResponseTest, AnswersGiveTheirCodesAndStatus) {
  static KeyPtr rogueKey = NewKey();
  static X509Ptr rogue = SelfSigned("/C=IT/CN=Responder estraneo", rogueKey.get(), true);
  static X509Ptr imposter =
      SelfSigned("/C=IT/O=Lumadex Test/OU=Certification Service/CN=Lumadex Test CA", rogueKey.get(), false);
  OcspRequest other;
  ASSERT_TRUE(BuildOcspRequest(Cert("revoked"), Cert("ca"), &other));

  const Case cases[] = {
      {"delegated responder, good", [](ResponsePlan&) {}, 0, true, -1},
      {"the issuer itself", [](ResponsePlan& s) { s.signer = Cert("ca"), s.key = Key("ca"); }, 0, true, -1},
      {"revoked for keyCompromise",
       [](ResponsePlan& s) { s.status = V_OCSP_CERTSTATUS_REVOKED, s.reason = OCSP_REVOKED_STATUS_KEYCOMPROMISE; }, 0,
       true, 1},
      {"revoked without a reason reads as unspecified",
       [](ResponsePlan& s) { s.status = V_OCSP_CERTSTATUS_REVOKED, s.reason = OCSP_REVOKED_STATUS_NOSTATUS; }, 0, true,
       0},
      {"revoked for an undefined reason reads as unspecified",
       [](ResponsePlan& s) { s.status = V_OCSP_CERTSTATUS_REVOKED, s.reason = 55; }, 0, true, 0},
      {"unknown", [](ResponsePlan& s) { s.status = V_OCSP_CERTSTATUS_UNKNOWN; }, 0, true, -2},
      {"try later", [](ResponsePlan& s) { s.responseStatus = OCSP_RESPONSE_STATUS_TRYLATER; }, 12007, false},
      {"no certificates", [](ResponsePlan& s) { s.certs = std::vector<X509*>{}; }, 12004, false},
      {"another nonce", [](ResponsePlan& s) { s.nonce = Nonce::Other; }, 12014, false},
      {"no nonce: answered in advance", [](ResponsePlan& s) { s.nonce = Nonce::None; }, 0, true, -1},
      {"no nonce, nor a valid signature",
       [](ResponsePlan& s) { s.nonce = Nonce::None, s.breakSignature = true; }, REFUSED, false},
      {"no nonce, and out of date",
       [](ResponsePlan& s) { s.nonce = Nonce::None, s.nextUpdateIn = -600; }, -12015, true, -1},
      {"signature broken", [](ResponsePlan& s) { s.breakSignature = true; }, REFUSED, false},
      {"responder's certificate missing, the CA's there",
       [](ResponsePlan& s) { s.certs = std::vector<X509*>{Cert("ca")}; }, REFUSED, false},
      {"self-signed responder vouching for itself",
       [](ResponsePlan& s) { s.signer = rogue.get(), s.key = rogueKey.get(); }, REFUSED, false},
      {"self-signed responder beside the CA",
       [](ResponsePlan& s) {
         s.signer = rogue.get(), s.key = rogueKey.get(), s.certs = std::vector<X509*>{rogue.get(), Cert("ca")};
       },
       REFUSED, false},
      {"imposter with the CA's name",
       [](ResponsePlan& s) { s.signer = imposter.get(), s.key = rogueKey.get(); }, REFUSED, false},
      {"certified by the CA, but not for OCSP signing",
       [](ResponsePlan& s) { s.signer = Cert("signer"), s.key = Key("signer"); }, REFUSED, false},
      {"status of another certificate", [&other](ResponsePlan& s) { s.aboutId = other.id; }, -12006, false},
      {"next update 10 minutes past", [](ResponsePlan& s) { s.nextUpdateIn = -600; }, -12015, true, -1},
      {"this update an hour ahead", [](ResponsePlan& s) { s.thisUpdateAgo = -3600; }, -12015, true, -1},
      {"next update past within the tolerance",
       [](ResponsePlan& s) { s.thisUpdateAgo = 600, s.nextUpdateIn = -100; }, 0, true, -1},
      {"no next update", [](ResponsePlan& s) { s.nextUpdateIn.reset(); }, 0, true, -1},
      {"no next update, this update 25 hours back",
       [](ResponsePlan& s) { s.nextUpdateIn.reset(), s.thisUpdateAgo = 25 * 3600; }, -12015, true, -1},
      {"first certificate for time stamps only",
       [](ResponsePlan& s) {
         s.signer = Cert("ca"), s.key = Key("ca"), s.certs = std::vector<X509*>{Cert("tsa"), Cert("ca")};
       },
       -12011, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsePlan plan;
    c.change(plan);
    OcspVerdict verdict;
    int code = CheckAnswer(plan, &verdict);
    if (c.code == REFUSED) {
      EXPECT_TRUE(IsRefusal(code)) << code;
    } else if (c.code < 0) {  // the engine's code or OpenSSL's packed reason
      EXPECT_TRUE(code == -c.code || code >= 6000) << code;
    } else {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(verdict.statusFound, c.statusFound);
    if (c.statusFound) {
      EXPECT_EQ(verdict.reason, c.reason);
    }
    ERR_clear_error();
  }
}

TEST_F(OcspResponseTest, AnswerWithoutNonceIsLoggedAsAWarning) {
  ResponsePlan plan;
  plan.nonce = Nonce::None;
  OcspVerdict verdict;
  ClearLog();
  EXPECT_EQ(CheckAnswer(plan, &verdict), 0);
  EXPECT_TRUE(LogContains("WARNING no nounce in response (NON BLOCCANTE)")) << LogText();
  ClearLog();
  plan.nonce = Nonce::Echo;
  EXPECT_EQ(CheckAnswer(plan, &verdict), 0);
  EXPECT_FALSE(LogContains("no nounce")) << LogText();
}

TEST_F(OcspResponseTest, TimesAndResponderCertificatesAreHandedOn) {
  time_t now = time(nullptr);
  ResponsePlan plan;
  plan.status = V_OCSP_CERTSTATUS_REVOKED;
  plan.reason = OCSP_REVOKED_STATUS_CESSATIONOFOPERATION;
  plan.revokedAgo = 7200;
  plan.certs = std::vector<X509*>{Cert("ocsp"), Cert("ca")};
  OcspVerdict verdict;
  ASSERT_EQ(CheckAnswer(plan, &verdict), 0);
  EXPECT_EQ(verdict.reason, 5);
  EXPECT_TRUE(verdict.hasRevocationTime);
  EXPECT_NEAR(verdict.revocationTime, now - 7200, 5);
  EXPECT_NEAR(verdict.thisUpdate, now - 60, 5);
  EXPECT_TRUE(verdict.hasNextUpdate);
  EXPECT_NEAR(verdict.nextUpdate, now + 3600, 5);
  ASSERT_EQ(sk_X509_num(verdict.certs), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(verdict.certs, 0), Cert("ocsp")), 0);
  EXPECT_NE(sk_X509_value(verdict.certs, 0), Cert("ocsp")) << "copies, not the response's own";
  EXPECT_EQ(verdict.noCheck, 1);

  // A stale answer still tells its times.
  OcspVerdict stale;
  plan.nextUpdateIn = -3600;
  EXPECT_NE(CheckAnswer(plan, &stale), 0);
  EXPECT_NEAR(stale.nextUpdate, now - 3600, 5);
  EXPECT_NEAR(stale.revocationTime, now - 7200, 5);
}

TEST_F(OcspResponseTest, TrustedRespondersAreAcceptedForAnyCertificate) {
  KeyPtr key = NewKey();
  X509Ptr trusted = SelfSigned("/C=IT/CN=Responder di fiducia", key.get(), true);
  ResponsePlan plan;
  plan.signer = trusted.get();
  plan.key = key.get();
  OcspVerdict refused;
  EXPECT_TRUE(IsRefusal(CheckAnswer(plan, &refused)));
  ERR_clear_error();

  STACK_OF(X509)* list = sk_X509_new_null();
  sk_X509_push(list, trusted.get());
  OcspVerdict accepted;
  EXPECT_EQ(CheckAnswer(plan, &accepted, list), 0);
  // Trusting one responder does not lend its name to another key.
  KeyPtr otherKey = NewKey();
  X509Ptr lookalike = SelfSigned("/C=IT/CN=Responder di fiducia", otherKey.get(), true);
  plan.signer = lookalike.get();
  plan.key = otherKey.get();
  OcspVerdict lookalikeVerdict;
  EXPECT_TRUE(IsRefusal(CheckAnswer(plan, &lookalikeVerdict, list)));
  sk_X509_free(list);
}

TEST_F(OcspResponseTest, TrustedRespondersComeFromAPemFile) {
  KeyPtr key = NewKey();
  X509Ptr first = SelfSigned("/CN=Primo", key.get(), true);
  X509Ptr second = SelfSigned("/CN=Secondo", key.get(), true);
  std::string file = dir / "responders.pem";
  WritePem(file, {first.get(), second.get()});
  STACK_OF(X509)* loaded = LoadTrustedResponders(file.c_str());
  ASSERT_EQ(sk_X509_num(loaded), 2);
  sk_X509_pop_free(loaded, X509_free);
  EXPECT_EQ(LoadTrustedResponders(""), nullptr);
  EXPECT_EQ(LoadTrustedResponders((dir / "missing.pem").c_str()), nullptr);
  // The setting names a FIFO: refused at once, never waited for.
  ASSERT_EQ(mkfifo((dir / "coda.pem").c_str(), 0600), 0);
  EXPECT_EQ(LoadTrustedResponders((dir / "coda.pem").c_str()), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace ocsptest
