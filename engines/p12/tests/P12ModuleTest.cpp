// VtrP12Engine.so as the library loads it: through the engine host, with the library's
// configuration database, log and OpenSSL start.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>

#include "library/core/ConfigDb.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/OpenSslSetup.h"
#include "testing/InProcessLibrary.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace p12test {
// Builds an EVP key for cert whose private operations go through method. withReference decides
// whether the key carries the certificate's reference.
EVP_PKEY* EngineKey(X509* cert, const RSA_METHOD* method, bool withReference);
}

namespace {

using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TestPki;

// Fixture that loads the built module through the library's engine host, from a temporary folder.
class P12ModuleTest : public ::testing::Test {
 protected:
  TempDir dir;
  lumadex::testsupport::EngineHostFolder host{dir.path};

  void SetUp() override {
    // No dialog can be waited for here: without a display every one answers as cancelled.
    lumadex::testsupport::WithoutDisplay();
    // OpenSSL is started as the library starts it, before any engine is loaded.
    StartOpenSsl();
    host.AddPlugin(P12_ENGINE_MODULE, "VtrP12Engine.so");
    // Enables the plugin in the settings. Without this, FindEngine below finds no enabled engine.
    ASSERT_EQ(host.LoadSettings("Plugins\\Pkcs12Plugin\\enabled#1\r\n"), 0);
    // Logs at info level into the folder. LogText reads the file back.
    host.LogTo(dir / "engines.log", LOG_LEVEL_INFO);
  }
  std::string LogText() const { return host.LogText(); }
};

TEST_F(P12ModuleTest, OnlyTheEntryPointLeavesTheModule) {
  int status = -1;
  std::string symbols = lumadex::testsupport::RunTool(
      {"nm", "-D", "--defined-only", "--format=just-symbols", P12_ENGINE_MODULE}, &status);
  ASSERT_EQ(status, 0);
  // Exactly one line: every other symbol of the module stays hidden.
  EXPECT_EQ(symbols, "Get_EngineData\n");
}

TEST_F(P12ModuleTest, TheLibraryLogsInAndSignsThroughTheEngine) {
  // One engine loaded from the host folder.
  ASSERT_EQ(LoadAllEngines(dir.path.c_str(), nullptr), 1);
  ASSERT_NE(FindEngine("P12_ENGINE", ENGINE_CAT_PSE, 0), nullptr) << "the engine is not enabled";
  char value[64];
  // After loading, the configuration database holds AutoPropagazione with the value 0.
  ASSERT_EQ(ConfigDbRead("Plugins\\Pkcs12Plugin", "AutoPropagazione", value, sizeof value, nullptr, nullptr), 0);
  EXPECT_STREQ(value, "0");

  std::string file = dir / "signer.p12";
  std::filesystem::copy_file(SharedTestPki().P12("signer"), file);
  int session = -1;
  // Through the host a wrong password answers 11103. The right one then opens the same file.
  EXPECT_EQ(EnginePseLogin(nullptr, "P12_ENGINE", &session, nullptr, "sbagliata", file.c_str(), nullptr), 11103);
  ASSERT_EQ(EnginePseLogin(nullptr, "P12_ENGINE", &session, nullptr, TestPki::PASSWORD, file.c_str(), nullptr), 0);
  STACK_OF(X509)* certs = nullptr;
  ASSERT_EQ(EnginePseEnumCertificates("P12_ENGINE", session, &certs, nullptr), 0);
  ASSERT_EQ(sk_X509_num(certs), 1);
  X509* cert = sk_X509_value(certs, 0);

  // The RSA method comes from the host by engine name, so signing goes through the loaded module.
  EVP_PKEY* key = p12test::EngineKey(cert, EnginePseRsaMethod("P12_ENGINE"), true);
  const std::string data = "firmato attraverso il modulo";
  unsigned char signature[512];
  // length starts as the buffer size and is set to the signature's real size.
  size_t length = sizeof signature;
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(sign, signature, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(sign);
  EVP_PKEY_free(key);
  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  // Verifying with the certificate's public key proves that the engine signed with the matching
  // private key.
  ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)), 1);
  EXPECT_EQ(EVP_DigestVerify(verify, signature, length, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(verify);

  EXPECT_EQ(EnginePseLogout("P12_ENGINE", session), 0);
  // Without a display the password dialog cannot be shown: the login says so.
  EXPECT_EQ(EnginePseLogin(nullptr, "P12_ENGINE", &session, nullptr, "", file.c_str(), nullptr), 11118);
  UnloadAllEngines();

  std::string log = LogText();
  // The log names the file at the start and records 11118 at the end of the last login. Neither
  // password appears in it.
  EXPECT_NE(log.find("P12Plugin start p12_open_engine_session p12file=" + file), std::string::npos) << log;
  EXPECT_NE(log.find("011118:P12Plugin end p12_open_engine_session"), std::string::npos) << log;
  EXPECT_EQ(log.find(TestPki::PASSWORD), std::string::npos) << log;
  EXPECT_EQ(log.find("sbagliata"), std::string::npos) << log;
}

}  // namespace
