// Opening through the exported functions of the staged library, as a program calls them: the
// library loaded from a temporary installation whose plug-in folder holds the test
// certificate-verification engine, the envelopes made by `openssl cms`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "VtrSecurityWrapper.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"

namespace {

class EnvelopeOpenExportsTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  void SetUp() override {
    library.AddPlugin(std::string(TEST_ENGINES_DIR) + "/TestX509VEngine.so");
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    ASSERT_TRUE(library.Load());
    library.UnloadWhenDone();
    ASSERT_EQ(Fn<decltype(&InitSecurityWrapper)>("InitSecurityWrapper")(), 1);
  }

  // Pkcs7OpenFile: the result, and the report (empty when none came back).
  int OpenFile(const std::string& in, const std::string& out, std::string* report = nullptr) {
    char* xml = nullptr;
    int result = Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(in.c_str(), out.c_str(), 0, &xml);
    if (report) *report = xml ? xml : "";
    if (xml) Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(xml);
    return result;
  }
};

TEST_F(EnvelopeOpenExportsTest, OpenFileWritesTheContentAndReportsTheTree) {
  const std::string out = dir / "contenuto.txt";
  std::string report;
  EXPECT_EQ(OpenFile(Fixtures().Path("twosigners.der"), out, &report), 0);
  EXPECT_EQ(ReadFile(out), EnvelopeFixtures::CONTENT);
  EXPECT_EQ(report.rfind("<PKCS7SIGNATURE ", 0), 0u) << report;
  EXPECT_NE(report.find(">2</SIGNERNUM>"), std::string::npos) << report;

  // A forged second signer: the level fails, the content is still there to be seen.
  PKCS7* p7 = Fixtures().Envelope("twosigners.der");
  ASN1_STRING* signature = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 1)->enc_digest;
  signature->data[0] ^= 0x01;
  const std::string forged = dir / "falsificato.p7m";
  WriteFile(forged, Der(p7));
  PKCS7_free(p7);
  const std::string forgedOut = dir / "falsificato.txt";
  EXPECT_EQ(OpenFile(forged, forgedOut, &report), 20121);
  EXPECT_EQ(ReadFile(forgedOut), EnvelopeFixtures::CONTENT);
  EXPECT_NE(report.find("status=\"1\" level=\"0\" index=\"1\""), std::string::npos) << report;

  // A detached signature takes the file named as the output as its data, and leaves it alone.
  const std::string data = dir / "dati.txt";
  WriteFile(data, EnvelopeFixtures::CONTENT);
  EXPECT_EQ(OpenFile(Fixtures().Path("detached.der"), data), 0);
  EXPECT_EQ(ReadFile(data), EnvelopeFixtures::CONTENT);

  // A truncated file: its code, and no output file.
  const std::string der = Fixtures().Read("attached.der");
  const std::string truncated = dir / "troncato.p7m";
  WriteFile(truncated, der.substr(0, der.size() - 40));
  const std::string none = dir / "nessuno.txt";
  EXPECT_EQ(OpenFile(truncated, none, &report), 20102);
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_EQ(report.rfind("<PKCS7DATA ", 0), 0u) << report;
}

TEST_F(EnvelopeOpenExportsTest, OpenBufferHandsBackTheContent) {
  const std::string der = Fixtures().Read("attached.der");
  char* out = nullptr;
  int outLen = 0;
  char* xml = nullptr;
  EXPECT_EQ(Fn<decltype(&Pkcs7OpenBuffer)>("Pkcs7OpenBuffer")(der.data(), static_cast<int>(der.size()), &out,
                                                              &outLen, 0, &xml),
            0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, outLen), EnvelopeFixtures::CONTENT);
  ASSERT_NE(xml, nullptr);
  EXPECT_NE(std::string(xml).find("<SIGNER "), std::string::npos);
  auto release = Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray");
  release(out);
  release(xml);
}

}  // namespace
