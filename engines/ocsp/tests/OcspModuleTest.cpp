// The plug-in as the library loads it, asked by the library's certificate check: the certificate
// is verified by the test engine of certificate verification, its revocation by this engine
// against `openssl ocsp`, and the record and report show what the responder said.
#include <gtest/gtest.h>
#include <openssl/ocsperr.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "engines/ocsp/tests/OcspTestCerts.h"
#include "library/core/ConfigDb.h"
#include "library/core/EngineHost.h"
#include "library/signature/CertificateCheck.h"
#include "library/signature/VerificationReport.h"
#include "library/signature/tests/engines/TestEngineScripts.h"
#include "platform/Module.h"
#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/peers/HttpPeer.h"
#include "testing/peers/OcspPeer.h"

namespace ocsptest {
namespace {

using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::OcspPeer;
using lumadex::testsupport::OcspPeerOptions;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;

constexpr const char* SECTION = "Plugins\\OcspPlugin";

TestX509VScript* x509v = nullptr;

// Both engines are loaded once for the process, as the host keeps them; the OCSP engine's
// settings are changed through the library's database and reloaded.
class EnginesEnvironment : public ::testing::Environment {
 public:
  TempDir dir;
  void SetUp() override {
    setenv("LUMADEX_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    std::string config = dir / "ConfigDb.cfg";
    std::ofstream(config, std::ios::binary) << "Plugins\\OcspPlugin\\enabled=1\r\n";
    ConfigDbClear(nullptr);
    ConfigDbSetLoadPath(nullptr, config.c_str(), 0);
    ASSERT_EQ(ConfigDbLoad(nullptr), 0);
    ASSERT_EQ(AddEngine(nullptr, TEST_X509V_ENGINE_PATH, nullptr, nullptr), 0);
    ASSERT_EQ(AddEngine(nullptr, OCSP_PLUGIN_PATH, nullptr, nullptr), 0);
    EngineData* verifier = FindEngine("X509V_ENGINE", -1, 0);
    ASSERT_NE(verifier, nullptr);
    auto script = reinterpret_cast<TestX509VScriptFn>(platform::FindSymbol(verifier->module, TEST_X509V_SCRIPT_EXPORT));
    ASSERT_NE(script, nullptr);
    x509v = script();
    ASSERT_EQ(IsCrlEngineEnabled(nullptr), 1);
  }
  void TearDown() override {
    UnloadAllEngines();
    ConfigDbClear(nullptr);
  }
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new EnginesEnvironment);

class OcspModuleTest : public ::testing::Test {
 protected:
  TempDir dir;
  STACK_OF(X509)* chain = nullptr;
  CertCheckResult check{};

  void SetUp() override { *x509v = TestX509VScript{}; }
  void TearDown() override {
    FreeCertCheckResult(&check);
    sk_X509_pop_free(chain, X509_free);
  }

  static void UseResponders(const std::string& hosts, int policy = 1) {
    ConfigDbWrite(SECTION, "host name", hosts.c_str(), 0);
    ConfigDbWrite(SECTION, "policy flag", nullptr, policy);
    ConfigDbWrite(SECTION, "timeout", nullptr, 10);
    ReloadEngineSettings();
  }

  // The verification engine finds the chain up to the test CA and accepts every certificate
  // it is asked about afterwards (the responder's, or the certificate again for its CRLs)
  // with laterResult.
  int Verify(const char* kind, time_t when, int laterResult = 0) {
    FreeCertCheckResult(&check);
    check = CertCheckResult{};
    *x509v = TestX509VScript{};
    sk_X509_pop_free(chain, X509_free);
    chain = sk_X509_new_null();
    for (const char* member : {kind, "ca"}) {
      X509_up_ref(Cert(member));
      sk_X509_push(chain, Cert(member));
    }
    x509v->enabled = true;
    x509v->answerCount = 2;
    x509v->answers[0].chain = chain;
    x509v->answers[1].result = laterResult;
    X509_up_ref(Cert(kind));
    check.certificate = Cert(kind);
    check.verificationTime = when;
    return VerifyCertificate(nullptr, 0, 0, &check);
  }

  std::string Report() const {
    std::string out;
    WriteCertificateBlock(check, out);
    return out;
  }
};

TEST_F(OcspModuleTest, GoodRevokedAndUnknownReachTheRecordAndTheReport) {
  OcspPeerOptions options;
  options.nextUpdateMinutes = 60;
  OcspPeer responder(Pki(), options);
  UseResponders(responder.Url());
  const time_t now = time(nullptr);

  // Good: the responder's own certificate is checked next, as one that needs no revocation check.
  EXPECT_EQ(Verify("signer", now), 0);
  EXPECT_EQ(check.revocationReason, -1);
  EXPECT_STREQ(check.revocationText, "verifica certificato emittente OCSP terminata con successo");
  EXPECT_EQ(check.warningCode, 0);
  EXPECT_NEAR(check.thisUpdate, now, 60);
  EXPECT_NEAR(check.nextUpdate, now + 3600, 60);
  ASSERT_EQ(x509v->callCount, 2);
  EXPECT_EQ(X509_cmp(x509v->calls[1].cert, Cert("ocsp")), 0);
  EXPECT_EQ(x509v->calls[1].mode, X509V_MODE_LIBRARY_CHECKS_REVOCATION);
  std::string report = Report();
  EXPECT_NE(report.find(">verifica certificato emittente OCSP terminata con successo</CRLINFO>"), std::string::npos)
      << report;

  // Revoked before the moment of use: an error of the revocation reason.
  EXPECT_EQ(Verify("revoked", now + 3600), 22511);
  EXPECT_EQ(check.revocationReason, 1);
  EXPECT_STREQ(check.revocationText, "Certificato Revocato (verifica via OCSP)");
  EXPECT_GT(check.revocationTime, now - 86400);
  report = Report();
  EXPECT_NE(report.find(">Certificato Revocato (verifica via OCSP)</CRLINFO>"), std::string::npos) << report;
  EXPECT_NE(report.find(">1:"), std::string::npos) << report;

  // Revoked after it: only a warning.
  EXPECT_EQ(Verify("revoked", check.revocationTime - 1), 0);
  EXPECT_EQ(check.warningCode, 22911);
  EXPECT_STREQ(check.revocationText, "Certificato Revocato (verifica via OCSP) ma valido all'utilizzo");

  // Unknown: no answer worth trusting, so the verification engine checks revocation itself.
  EXPECT_EQ(Verify("unknown", now, 22002), 22002);
  EXPECT_EQ(check.revocationReason, -2);
  ASSERT_EQ(x509v->callCount, 2);
  EXPECT_EQ(x509v->calls[1].cert, check.certificate);
  EXPECT_EQ(x509v->calls[1].mode, X509V_MODE_ENGINE_CHECKS_REVOCATION);
}

TEST_F(OcspModuleTest, EngineFailuresBecomeTheLibrarysCodes) {
  // A responder outside the issuer's trust that says "revoked": the refusal (an OpenSSL reason)
  // is the result, and its word is not taken.
  OwnResponder rogue = MakeOwnResponder(dir.path, "estraneo");
  OcspPeerOptions options;
  options.signerCert = rogue.certFile;
  options.signerKey = rogue.keyFile;
  OcspPeer impostor(Pki(), options);
  UseResponders(impostor.Url());
  const int result = Verify("revoked", time(nullptr) + 3600);
  EXPECT_EQ(result, 24000 + OCSP_R_CERTIFICATE_VERIFY_ERROR);
  EXPECT_EQ(check.revocationReason, -1);
  EXPECT_EQ(check.warningCode, 0);
  EXPECT_STREQ(check.revocationText, "verifica via OCSP fallita : risposta del responder non accettata");

  // A sound answer about another certificate (the responder's answer to a request for
  // "revoked", asked about "signer"): its code, and a report that says the check failed.
  const std::string request = dir / "altro.req";
  const std::string answer = dir / "altro.resp";
  RunTool({"openssl", "ocsp", "-issuer", Pki().CertPem("ca"), "-cert", Pki().CertPem("revoked"), "-no_nonce",
           "-reqout", request});
  RunTool({"openssl", "ocsp", "-index", Pki().CaIndex(), "-rsigner", Pki().CertPem("ocsp"), "-rkey",
           Pki().KeyPem("ocsp"), "-CA", Pki().CertPem("ca"), "-reqin", request, "-respout", answer, "-ndays", "1"});
  const std::string der = ReadFile(answer);
  ASSERT_FALSE(der.empty());
  HttpPeer elsewhere;
  elsewhere.SetBody(std::vector<unsigned char>(der.begin(), der.end()));
  UseResponders(elsewhere.Url("/fixed"));
  EXPECT_EQ(Verify("signer", time(nullptr)), MapRevocationEngineCode(12006));
  EXPECT_STREQ(check.revocationText, "verifica via OCSP fallita : risposta del responder non accettata");
  EXPECT_EQ(Report().find("successo"), std::string::npos) << Report();

  // No answer at all: the verification engine's own revocation check decides.
  UseResponders("http://127.0.0.1:1/");
  EXPECT_EQ(Verify("signer", time(nullptr), 22002), 22002);
  ASSERT_EQ(x509v->callCount, 2);
  EXPECT_EQ(x509v->calls[1].mode, X509V_MODE_ENGINE_CHECKS_REVOCATION);
  EXPECT_EQ(MapRevocationEngineCode(12003), 27811);
}

}  // namespace
}  // namespace ocsptest
