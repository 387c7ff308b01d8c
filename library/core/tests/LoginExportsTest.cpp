// The session's exports as a caller reaches them: the staged library loaded by path from an
// installation folder with a login test engine among its plug-ins.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines/common/CertUtil.h"
#include "library/core/include/VtrSecurityWrapper.h"
#include "library/core/tests/engines/TestEngineJournal.h"
#include "library/core/tests/loginengines/TokenFolder.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"

namespace {

using Lines = std::vector<std::string>;

// Each test loads a freshly staged library whose only login engine plug-in is lt_pse_a, and reads
// the engine's calls back through the journal kept in the test's folder.
class LoginExportsTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  // Take returns the lines recorded since the previous Take, so a Take whose result is dropped
  // marks where the calls under test begin.
  TestEngineJournal journal{dir / "journal"};

  void SetUp() override {
    // No dialog is wanted here: without a display none could wait for an answer.
    lumadex::testsupport::WithoutDisplay();
    std::filesystem::create_directories(install + "/plugins/other");
    library.AddPlugin(std::string(LOGIN_TEST_ENGINES_DIR) + "/lt_pse_a.so");
    // The user folders point into the test's directory before Load, so whatever the library reads
    // or writes per user stays within this test.
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    library.UnloadWhenDone();
    // Load comes last: the plug-in, the folders and the display setting must all be in place when
    // the library starts.
    ASSERT_TRUE(library.Load());
  }
};

TEST_F(LoginExportsTest, TheSessionIsReachedThroughTheExports) {
  // Each export is looked up by name with the type of its header declaration, so a changed
  // signature fails to compile here and a missing export leaves a null function that the assertion
  // below catches.
  auto login = Fn<decltype(&Login)>("Login");
  auto logout = Fn<decltype(&Logout)>("Logout");
  auto changePwd = Fn<decltype(&ChangePwd)>("ChangePwd");
  auto userDName = Fn<decltype(&GetUserDName)>("GetUserDName");
  auto loginTimeout = Fn<decltype(&GetLoginTimeout)>("GetLoginTimeout");
  auto hasFunction = Fn<decltype(&CurrentPSEHasFunction)>("CurrentPSEHasFunction");
  auto certRequest = Fn<decltype(&CertRequest)>("CertRequest");
  auto installCerts = Fn<decltype(&InstallCerts)>("InstallCerts");
  auto viewList = Fn<decltype(&ViewUserCertsList)>("ViewUserCertsList");
  ASSERT_TRUE(login && logout && changePwd && userDName && loginTimeout && hasFunction && certRequest && installCerts &&
              viewList);

  TokenFolder token(dir / "token");
  const std::string signer = token.AddPki("signer");
  // Before a start there is no session.
  EXPECT_EQ(login(0, "LT_PSE_A", token.Path().c_str(), "1234", nullptr), 1);
  EXPECT_EQ(logout(), 0);
  EXPECT_EQ(loginTimeout(), 0);

  std::string config = dir / "start.cfg";
  // The start file has CRLF-separated lines: a log file in the test folder and a 120-second
  // timeout, which GetLoginTimeout reports later.
  std::ofstream(config) << "BaseConfig\\LogFile=" << (dir / "lumadex.log") << "\r\nBaseConfig\\LoginTimeout=120\r\n";
  ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, config.c_str()), 1);
  // This drops whatever the engine logged while starting, so the final Take holds only this
  // session's calls.
  journal.Take();
  ASSERT_EQ(login(0, "LT_PSE_A", token.Path().c_str(), "1234", nullptr), 0);
  char dn[1024] = "";
  EXPECT_EQ(userDName(128, dn, sizeof dn), 0);
  X509* cert = ReadCertificate(signer);
  char expected[1024];
  // The DN is compared as text, formatted by the same X509NameToDN call from the signer
  // certificate's subject.
  EXPECT_STREQ(dn, X509NameToDN(X509_get_subject_name(cert), expected, sizeof expected));
  X509_free(cert);
  EXPECT_EQ(hasFunction(0), 1);
  EXPECT_EQ(installCerts(1), 0);
  EXPECT_EQ(changePwd("1234", "5678", 0), 0);
  EXPECT_EQ(loginTimeout(), 120);
  EXPECT_EQ(certRequest(), 1);
  viewList();  // one key, but no display: nothing waits
  EXPECT_EQ(logout(), 0);
  // After Logout the session's operations find no engine: ChangePwd answers 1 and
  // CurrentPSEHasFunction answers 0.
  EXPECT_EQ(changePwd("1234", "5678", 0), 1);
  EXPECT_EQ(hasFunction(0), 0);

  Lines calls = journal.Take();
  ASSERT_GE(calls.size(), 2u);
  // rfind at position 0 tests for a prefix: the first call must open a session with the PIN and
  // the token path, and the last one must close it.
  EXPECT_EQ(calls.front().rfind("lt_pse_a OpenSession pin=1234 param=" + token.Path(), 0), 0u) << calls.front();
  EXPECT_EQ(calls.back().rfind("lt_pse_a CloseSession", 0), 0u) << calls.back();
  bool launched = false;
  // Some call among them must be a LaunchFunction carrying 29.
  for (const std::string& line : calls)
    launched |= line.find(" LaunchFunction ") != std::string::npos && line.find(" 29 ") != std::string::npos;
  EXPECT_TRUE(launched);
}

}  // namespace
