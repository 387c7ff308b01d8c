// Where the responders of a check come from, and the checks that end before any is asked.
#include "engines/ocsp/OcspCheck.h"
#include "engines/ocsp/OcspCodes.h"
#include "engines/ocsp/OcspResponders.h"
#include "engines/ocsp/tests/OcspTestSupport.h"

namespace ocsptest {
namespace {

constexpr const char* CERT_RESPONDERS = "http://ocsp.cert.it/;http://ocsp2.cert.it:8080/x;";

class OcspRespondersTest : public OcspEngineTest {
 protected:
  static void SetUpTestSuite() {
    noAccess = IssueCert(0x2001, "").release();
    issuersOnly = IssueCert(0x2002, "caIssuers;URI:http://ca.cert.it/ca.cer").release();
    withOcsp = IssueCert(0x2003,
                         "OCSP;URI:http://ocsp.cert.it/,caIssuers;URI:http://ca.cert.it/ca.cer,"
                         "OCSP;DNS:ocsp3.cert.it,OCSP;URI:http://ocsp2.cert.it:8080/x")
                   .release();
  }
  static void TearDownTestSuite() {
    X509_free(noAccess);
    X509_free(issuersOnly);
    X509_free(withOcsp);
  }
  static inline X509* noAccess = nullptr;
  static inline X509* issuersOnly = nullptr;
  static inline X509* withOcsp = nullptr;
};

TEST_F(OcspRespondersTest, PolicyDecidesWhereRespondersComeFrom) {
  struct Case {
    int policy;
    const char* setting;
    X509* cert;
    int code;
    const char* list;
  };
  const Case cases[] = {
      {0, "http://a.it/", noAccess, OCSP_CERT_RESPONDERS_UNREADABLE, ""},
      {0, "http://a.it/", issuersOnly, 0, ""},
      {0, "http://a.it/", withOcsp, 0, CERT_RESPONDERS},
      {1, "", withOcsp, OCSP_NO_RESPONDER, ""},
      {1, "http://a.it/;http://b.it/", withOcsp, 0, "http://a.it/;http://b.it/"},
      {2, "http://a.it/", withOcsp, 0, "http://a.it/;http://ocsp.cert.it/;http://ocsp2.cert.it:8080/x;"},
      {2, "http://a.it/;", withOcsp, 0, "http://a.it/;http://ocsp.cert.it/;http://ocsp2.cert.it:8080/x;"},
      {2, "http://a.it/", noAccess, 0, "http://a.it/;"},
      {2, "", noAccess, 0, ""},
      {2, "", withOcsp, 0, CERT_RESPONDERS},
      {3, "http://a.it/", withOcsp, 0, ""},
      {-1, "http://a.it/", withOcsp, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", setting \"" << c.setting << "\"");
    std::string list = "<untouched>";
    EXPECT_EQ(CollectResponders(c.policy, c.setting, c.cert, &list), c.code);
    if (c.code == 0) {
      EXPECT_EQ(list, c.list);
    }
  }
}

TEST_F(OcspRespondersTest, CertificateAddressesAreBounded) {
  std::string aia;
  for (int i = 0; i < OCSP_MAX_CERT_RESPONDERS + 4; ++i)
    aia += (i ? "," : "") + std::string("OCSP;URI:http://r") + std::to_string(i) + ".it/";
  // A URI with a blank in it would not travel as written.
  X509Ptr many = IssueCert(0x2004, "OCSP;URI:http://con spazio.it/," + aia);
  std::string list;
  ASSERT_TRUE(AppendCertificateResponders(many.get(), false, &list));
  std::vector<std::string> entries = SplitResponders(list);
  ASSERT_EQ(entries.size(), static_cast<size_t>(OCSP_MAX_CERT_RESPONDERS));
  EXPECT_EQ(entries.front(), "http://r0.it/");
  EXPECT_EQ(entries.back(), "http://r7.it/");
}

TEST_F(OcspRespondersTest, ListsSplitAndLogWithoutCredentials) {
  EXPECT_EQ(SplitResponders(";;http://a.it/;;https://b.it:8443/o;"),
            (std::vector<std::string>{"http://a.it/", "https://b.it:8443/o"}));
  EXPECT_TRUE(SplitResponders(";;").empty());

  EXPECT_EQ(ListForLog("http://a:b@x.it/;;https://c@y.it/?k=v;u:p@z.it/o; http://u:p@w.it/"),
            "http://x.it/;;https://y.it/;indirizzo non valido;indirizzo non valido (http:...)");
}

TEST_F(OcspRespondersTest, ChecksThatEndBeforeAskingAnyResponder) {
  struct Case {
    const char* name;
    int policy;
    const char* hosts;
    X509* cert;
    X509* issuer;
    int code;
    int reason;  // -7: left as it was
  };
  const Case cases[] = {
      {"list setting empty", 1, "", withOcsp, Cert("ca"), OCSP_NO_RESPONDER, -1},
      {"certificate without addresses", 0, "", noAccess, Cert("ca"), OCSP_CERT_RESPONDERS_UNREADABLE, -1},
      {"certificate addresses none OCSP", 0, "", issuersOnly, Cert("ca"), OCSP_NO_RESPONDER, -2},
      {"both sources empty", 2, "", noAccess, Cert("ca"), OCSP_NO_RESPONDER, -2},
      {"policy without a button", 5, "http://127.0.0.1:1/", withOcsp, Cert("ca"), OCSP_NO_RESPONDER, -2},
      {"separators only", 1, ";;;", withOcsp, Cert("ca"), OCSP_EMPTY_RESPONDER_LIST, -7},
      {"no issuer", 1, "http://127.0.0.1:1/", withOcsp, nullptr, OCSP_CERT_ID_FAILED, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set("policy flag", Number(c.policy));
    Set("host name", c.hosts);
    Outcome out = Check(c.cert, c.issuer);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.text, OCSP_FAILED_TEXT);
    EXPECT_EQ(out.certs, nullptr);
    EXPECT_EQ(out.noCheck, -7);
    EXPECT_EQ(out.thisUpdate, -7);
  }
}

TEST_F(OcspRespondersTest, CredentialsNeverReachTheLog) {
  Config()["BaseConfig\\ProxyUser"] = "proxyutente";
  Config()["BaseConfig\\ProxyPassword"] = "proxysegreto";
  Set("policy flag", Number(1));
  // Nothing listens on port 1: the connection is refused at once. Addresses that do not parse
  // are shown as not valid.
  Set("host name", "http://utente:segreto@127.0.0.1:1/ocsp;https://altro:chiave@127.0.0.1:1/; "
                   "http://utente:segreto@127.0.0.1:1/;http:/altro:chiave@127.0.0.1:1/");
  EXPECT_EQ(Check(withOcsp, Cert("ca")).code, OCSP_NO_RESPONDER_ANSWERED);
  std::string log = LogText();
  EXPECT_NE(log.find("listahosts: http://127.0.0.1:1/ocsp;https://127.0.0.1:1/;indirizzo non valido (http:...);"
                     "indirizzo non valido (http:...)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connessione ad host: http://127.0.0.1:1/ocsp"), std::string::npos) << log;
  for (const char* secret : {"segreto", "utente", "chiave", "altro", "proxyutente", "proxysegreto"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ocsptest
