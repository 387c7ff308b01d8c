// The file's certificates in the user's "MY" store: added on request or for the time of a session.
#include <algorithm>
#include <filesystem>

#include "engines/p12/P12Codes.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/tests/P12TestSupport.h"
#include "platform/CertStore.h"

namespace p12test {
namespace {

// Fixture comparing the user's "MY" store with the two certificates the signer file holds.
class P12PropagationTest : public P12EngineTest {
 protected:
  // Thumbprints of the signer and CA certificates, sorted so that the comparison with MyStore's
  // listing does not depend on order.
  std::vector<std::string> FileCerts() const {
    std::vector<std::string> thumbprints;
    for (const char* kind : {"signer", "ca"}) {
      X509* cert = LoadCert(Pki().CertPem(kind));
      thumbprints.push_back(platform::CertThumbprint(cert));
      X509_free(cert);
    }
    std::sort(thumbprints.begin(), thumbprints.end());
    return thumbprints;
  }
};

TEST_F(P12PropagationTest, OnRequestTheCertificatesAreAddedAndRemoved) {
  int session = -1;
  ASSERT_EQ(Open(Fixture("signer.p12"), PASSWORD, &session), 0);
  // Without automatic propagation, opening adds nothing.
  EXPECT_TRUE(MyStore().empty());
  // Each of operations 20 to 23 puts both certificates in the store, and 29 removes them, so each
  // pass starts from an empty store.
  for (int op : {20, 21, 22, 23}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(pse->LaunchFunction(session, op, nullptr, 0), 0);
    EXPECT_EQ(MyStore(), FileCerts());
    EXPECT_EQ(pse->LaunchFunction(session, 29, nullptr, 0), 0);
    EXPECT_TRUE(MyStore().empty());
  }
  // Operation 24 is not offered. An unknown session is refused.
  EXPECT_EQ(pse->LaunchFunction(session, 24, nullptr, 0), P12_NOT_SUPPORTED);
  EXPECT_EQ(pse->LaunchFunction(session + 100, 20, nullptr, 0), P12_UNKNOWN_SESSION);
  // Without the session the certificates stay where they were put.
  EXPECT_EQ(pse->LaunchFunction(session, 20, nullptr, 0), 0);
  EXPECT_EQ(pse->CloseSession(session), 0);
  EXPECT_EQ(MyStore(), FileCerts());
}

TEST_F(P12PropagationTest, AutomaticPropagationLastsAsLongAsTheSession) {
  // Automatic propagation adds the certificates as soon as the session opens.
  p12Settings.autoPropagation = 1;
  std::string file = Fixture("signer.p12");
  int session = -1;
  ASSERT_EQ(Open(file, PASSWORD, &session), 0);
  EXPECT_EQ(MyStore(), FileCerts());
  // Removal does not depend on the file: here its password has changed and then it is gone.
  ASSERT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, PASSWORD, "nuova456"); }), 0);
  std::filesystem::remove(file);
  EXPECT_EQ(pse->CloseSession(session), 0);
  EXPECT_TRUE(MyStore().empty());
}

TEST_F(P12PropagationTest, SessionsStillOpenAtFinalizeTakeTheirCertificatesAlong) {
  p12Settings.autoPropagation = 1;
  int session = -1;
  ASSERT_EQ(Open(Fixture("signer.p12"), PASSWORD, &session), 0);
  EXPECT_EQ(MyStore(), FileCerts());
  // Finalize removes the certificates of sessions still open and drops the sessions, so after Init
  // the old id is unknown.
  engine->Finalize();
  EXPECT_TRUE(MyStore().empty());
  ASSERT_EQ(engine->Init(), 0);
  STACK_OF(X509)* certs = nullptr;
  EXPECT_EQ(pse->GetCertList(session, nullptr, &certs, nullptr), P12_UNKNOWN_SESSION);
}

TEST_F(P12PropagationTest, AFileThatNoLongerOpensIsNotImported) {
  std::string file = Fixture("signer.p12");
  int session = -1;
  ASSERT_EQ(Open(file, PASSWORD, &session), 0);
  // The import reads the file again and answers by what it finds there: content it cannot read,
  // then bytes that are no PKCS#12.
  WriteFile(file, MakeUnreadablePkcs12(PASSWORD));
  EXPECT_EQ(pse->LaunchFunction(session, 20, nullptr, 0), P12_IMPORT_FAILED);
  WriteFile(file, "rovinato");
  EXPECT_EQ(pse->LaunchFunction(session, 20, nullptr, 0), P12_NOT_PKCS12);
  // Neither failed import left a certificate in the store.
  EXPECT_TRUE(MyStore().empty());
}

}  // namespace
}  // namespace p12test
