// The service client against the real signing service: started by activation on a private
// bus without a display, logged on with a PKCS#12 key; outputs checked with openssl.
#include <gtest/gtest.h>

#include <QDBusPendingReply>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/PrivateCopies.h"
#include "clientkit/core/QVWrapperClient.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_proxy.h"
#include "service/ServiceNames.h"
#include "service/tests/ServiceBus.h"
#include "testing/Files.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/UncheckedSigners.h"
#include "testing/peers/TsaPeer.h"

using namespace clientkit;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::UncheckedSigners;
using lumadex::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// CONTENT is written into contratto.txt by SetUp, and every openssl check and every opened file is
// compared against it byte for byte.
const char* const CONTENT = "Contratto firmato tramite il servizio.\n";

QString Q(const std::string& s) { return QString::fromStdString(s); }

class RealServiceTest : public ::testing::Test {
 protected:
  // The suite shares tsa and bus. They are created once in SetUpTestSuite and deleted in
  // TearDownTestSuite, so every test talks to the same service process and the same time-stamp
  // peer.
  static inline lumadex::testsupport::TsaPeer* tsa = nullptr;
  static inline servicetest::ServiceBus* bus = nullptr;

  static void SetUpTestSuite() {
    tsa = new lumadex::testsupport::TsaPeer(SharedTestPki());
    // The service settings enable the time-stamp plugin and set its url to the loopback peer's
    // HttpUrl. This is why tsa must exist before bus is built.
    bus = new servicetest::ServiceBus("Plugins\\TSSPlugin\\enabled=1\r\nPlugins\\TSSPlugin\\connectiontype=1\r\n"
                                      "Plugins\\TSSPlugin\\url=" + tsa->HttpUrl() + "\r\n");
  }
  static void TearDownTestSuite() {
    // Deletion runs in the reverse order of creation.
    delete bus;
    delete tsa;
  }

  void SetUp() override {
    // The client temporary folder must exist before mode 3 opens, whose output the first test
    // expects under ClientTempFolder().
    ASSERT_TRUE(CreateClientTempFolder());
    // Each test gets its own connection to the private bus. Its client has no prompts (nullptr),
    // and Create must return 0 before any other call.
    connection = bus->Connect();
    client = std::make_unique<CQVWrapperClient>(nullptr, connection);
    ASSERT_EQ(client->Create(), 0);
    // The login itself, with the key file, goes as a program with its own dialog would send it.
    ComVantorelLumadexIQVWrapperComInterface raw(wrapperservice::BUS_NAME, wrapperservice::OBJECT_PATH, connection);
    // The timeout is raised to 60000 ms so that a slow logon with a key file is not cut off by the
    // D-Bus default.
    raw.setTimeout(60000);
    QDBusPendingReply<int> logon = raw.Logon("P12_ENGINE", Q(SharedTestPki().P12("signer")),
                                             lumadex::testsupport::TestPki::PASSWORD, {});
    // The call blocks until the reply arrives. isError is checked before value, and a value of 0
    // is the only accepted logon result.
    logon.waitForFinished();
    ASSERT_FALSE(logon.isError()) << logon.error().message().toStdString();
    ASSERT_EQ(logon.value(), 0);
    // work is a fresh TempDir for each test, so the input file is recreated every time.
    WriteFile(work / "contratto.txt", CONTENT);
  }

  // openssl cms -verify of a DER envelope against the test CA: the content it holds.
  std::string Verified(const std::string& envelope, const std::vector<std::string>& extra = {}) {
    // openssl writes the verified content to work/verified. That file is read back only when
    // openssl exits 0; otherwise the failure is recorded and an empty string is returned, so the
    // caller's comparison fails as well.
    std::vector<std::string> argv{"openssl", "cms", "-verify", "-inform", "DER", "-in", envelope, "-CAfile",
                                  SharedTestPki().CertPem("ca"), "-out", work / "verified"};
    // Extra arguments go after the fixed ones, for example {"-purpose", "any"} for the time-stamp
    // token.
    argv.insert(argv.end(), extra.begin(), extra.end());
    int status = -1;
    RunTool(argv, &status);
    EXPECT_EQ(status, 0) << "openssl cms -verify refused " << envelope;
    return status == 0 ? ReadFile(work / "verified") : std::string();
  }

  TempDir work;
  QDBusConnection connection{QString()};
  std::unique_ptr<CQVWrapperClient> client;
  // err and xml are out-parameters reused across calls, so tests clear xml before a call whose
  // report they inspect.
  QString err, xml;
};

TEST_F(RealServiceTest, SignsAndOpensInTheTemporaryFolder) {
  const std::string in = work / "contratto.txt", out = work / "contratto.txt.p7m";
  QString signer;
  // The call must return 0 and fill signer with a name that contains "CN=".
  ASSERT_EQ(client->SignFile(Q(in), "", false, 0, false, false, Q(out), 1, signer, xml, err), 0) << err.toStdString();
  EXPECT_TRUE(signer.contains("CN=")) << signer.toStdString();
  // The service's envelope is checked independently by openssl against the test CA.
  EXPECT_EQ(Verified(out), CONTENT);

  // Mode 3: the content in a temporary file of the clients' folder.
  QStringList temporary;
  int code = -1;
  // The status written to code is printed when the call fails.
  ASSERT_EQ(client->OpenSignedFile(Q(out), "", 3, temporary, xml, err, &code), 0) << code << err.toStdString();
  ASSERT_EQ(temporary.size(), 1);
  // The temporary file lives in the client folder, with a name starting "kdltmp" and keeping the
  // .txt extension of the content name.
  EXPECT_TRUE(temporary[0].startsWith(ClientTempFolder() + "/kdltmp"));
  EXPECT_TRUE(temporary[0].endsWith(".txt"));
  EXPECT_EQ(ReadFile(temporary[0].toStdString()), CONTENT);
  EXPECT_TRUE(xml.startsWith("<PKCS7SIGNATURE")) << xml.left(80).toStdString();

  // Mode 2: only the report; the temporary file is gone.
  xml.clear();
  QStringList reportOnly;
  // Mode 2 still returns one path, but no file may exist at it.
  ASSERT_EQ(client->OpenSignedFile(Q(out), "", 2, reportOnly, xml, err), 0) << err.toStdString();
  EXPECT_TRUE(xml.contains("<SIGNER ")) << xml.left(200).toStdString();
  ASSERT_EQ(reportOnly.size(), 1);
  EXPECT_FALSE(fs::exists(reportOnly[0].toStdString()));
}

// The suite ships no certificate-verification engine: every signer answers 20127, two signers
// make the document's 20121, and the document opens in every mode with each signer's text.
TEST_F(RealServiceTest, OpensSignedFilesWhoseCertificatesNoEngineChecks) {
  // theirs is signed by openssl alone. both is made by the service signing theirs again, so it
  // carries the two signers that the table below expects.
  const std::string in = work / "contratto.txt", theirs = work / "openssl.txt.p7m", both = work / "entrambi.txt.p7m";
  int status = -1;
  // -nodetach embeds the content in the envelope, and -binary keeps its bytes unchanged.
  RunTool({"openssl", "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", in, "-signer",
           SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-out", theirs},
          &status);
  ASSERT_EQ(status, 0);
  QString signer;
  ASSERT_EQ(client->SignFile(Q(theirs), "", true, 0, false, false, Q(both), 1, signer, xml, err), 0)
      << err.toStdString();

  const struct {
    std::string envelope;
    int code;
    int signers;
  } rows[] = {{theirs, CERTIFICATE_CHECK_DISABLED, 1}, {both, SIGNER_NOT_VERIFIED, 2}};
  for (const auto& row : rows) {
    // beside is the envelope path without its last four characters, e.g. work/openssl.txt.p7m
    // becomes work/openssl.txt. It is removed before each mode so that mode 0 never meets an
    // earlier output.
    const std::string beside = row.envelope.substr(0, row.envelope.size() - 4);
    for (int mode : {0, 2, 3}) {
      SCOPED_TRACE(row.envelope + " mode " + std::to_string(mode));
      fs::remove(beside);
      QStringList produced;
      xml.clear();
      int code = -1;
      // Every mode must return 0 overall, while the separate code out-parameter must carry the
      // row's code.
      ASSERT_EQ(client->OpenSignedFile(Q(row.envelope), "", mode, produced, xml, err, &code), 0) << err.toStdString();
      EXPECT_EQ(code, row.code);
      ASSERT_EQ(produced.size(), 1);
      if (mode == 0) {
        // Only mode 0 writes the content beside the envelope.
        EXPECT_EQ(produced[0], Q(beside));
      }
      if (mode == 2) {
        EXPECT_FALSE(fs::exists(produced[0].toStdString()));
      } else {
        EXPECT_EQ(ReadFile(produced[0].toStdString()), CONTENT);
      }
      // Mode 3's temporary file is removed so the next iteration starts without it.
      if (mode == 3) fs::remove(produced[0].toStdString());
      EXPECT_EQ(xml.count("<SIGNER "), row.signers) << xml.toStdString();
      // UncheckedSigners must count as many signers as the report lists.
      EXPECT_EQ(UncheckedSigners(xml), row.signers) << xml.toStdString();
    }
  }
}

// Whoever opens an envelope beside its content's name, and answers that the existing file may be
// overwritten.
class OverwritingPrompts : public ClientPrompts {
 public:
  // Every yes/no question is answered No, messages are discarded, and any save-path request gets
  // an empty string.
  Answer AskYesNo(const QString&) override { return Answer::No; }
  void ShowMessage(const QString&) override {}
  QString AskSavePath(const QString&) override { return {}; }
};

// An existing file under the content's name keeps its bytes unless the envelope opened to usable
// content; whatever is there but a regular file is never replaced; a detached signature is still
// checked against the file beside it, which it only reads.
TEST_F(RealServiceTest, ExistingContentIsReplacedOnlyByUsableContent) {
  // old and fresh differ, so the checks below can tell which of the two the target holds.
  const std::string old = "Versione precedente, da non perdere.\n";
  const std::string fresh = "Contenuto nuovo, firmato.\n";
  WriteFile(work / "nuovo.txt", fresh);
  const std::string attached = work / "attached.der", detached = work / "detached.der";
  // The attached envelope (-nodetach) embeds nuovo.txt, while the detached one holds only the
  // signature. Both are signed with the same test key.
  for (const auto& [out, mode] : {std::pair{attached, "-nodetach"}, std::pair{detached, "-binary"}}) {
    int status = -1;
    RunTool({"openssl", "cms", "-sign", mode, "-binary", "-outform", "DER", "-in", work / "nuovo.txt", "-signer",
             SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer"), "-out", out},
            &status);
    ASSERT_EQ(status, 0);
  }
  const std::string valid = ReadFile(attached);
  std::string contentByte = valid, signatureByte = valid;
  // The attached envelope must hold the content as plain bytes. contentByte changes the first
  // "nuovo" there to "Nuovo", and signatureByte flips the lowest bit of the envelope's final byte.
  // Both rows expect 20115.
  const size_t at = contentByte.find("nuovo");
  ASSERT_NE(at, std::string::npos);
  contentByte[at] = 'N';
  signatureByte.back() ^= 0x01;

  enum class Target { FILE, FOLDER, FIFO };
  const struct {
    const char* name;
    std::string envelope;
    std::string envelopeName;
    Target target;
    std::string existing;  // what the file under the content's name holds before
    int result;
    bool replaced;
  } rows[] = {
      {"content byte altered", contentByte, "doc.txt.p7m", Target::FILE, old, 20115, false},
      {"signature byte altered", signatureByte, "doc.txt.p7m", Target::FILE, old, 20115, false},
      {"valid", valid, "doc.txt.p7m", Target::FILE, old, 0, true},
      {"valid, a folder there", valid, "doc.txt.p7m", Target::FOLDER, "", OUTPUT_NOT_OPENED, false},
      {"valid, a FIFO there", valid, "doc.txt.p7m", Target::FIFO, "", OUTPUT_NOT_OPENED, false},
      {"detached, its content beside", ReadFile(detached), "doc.txt.p7s", Target::FILE, fresh, 0, false},
      {"detached, its content altered", ReadFile(detached), "doc.txt.p7s", Target::FILE, old, 20115, false},
  };
  OverwritingPrompts prompts;
  CQVWrapperClient overwriting(&prompts, connection);
  ASSERT_EQ(overwriting.Create(), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row ensures the final listing belongs to that row alone.
    TempDir folder;
    // target is doc.txt, the envelope name with its last extension stripped.
    const std::string envelope = folder / row.envelopeName, target = folder / "doc.txt";
    WriteFile(envelope, row.envelope);
    if (row.target == Target::FILE) WriteFile(target, row.existing);
    if (row.target == Target::FOLDER) fs::create_directory(target);
    if (row.target == Target::FIFO) {
      // A FIFO with mode 0600 stands under the content's name in place of a regular file.
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    }
    // The digest, limited to 1 << 20 = 1048576 bytes, is taken before opening so that a row which
    // must not be replaced can be checked for unchanged bytes afterwards.
    const QByteArray before = RegularFileDigest(Q(target), 1 << 20);

    QStringList produced;
    const int result = overwriting.OpenSignedFile(Q(envelope), "", 0, produced, xml, err);
    EXPECT_EQ(result, row.result) << err.toStdString();
    if (row.target == Target::FILE) {
      // In the "detached, its content beside" row, replaced is false but existing is fresh, so the
      // file must still hold fresh after being read.
      EXPECT_EQ(ReadFile(target), row.replaced ? fresh : row.existing);
      if (!row.replaced) {
        EXPECT_EQ(RegularFileDigest(Q(target), 1 << 20), before);
      }
    }
    if (row.target == Target::FOLDER) {
      EXPECT_TRUE(fs::is_directory(target));
    }
    if (row.target == Target::FIFO) {
      EXPECT_TRUE(fs::is_fifo(target));
    }
    // produced names the target only when the open succeeded, and is empty otherwise.
    EXPECT_EQ(produced, result == 0 ? QStringList{Q(target)} : QStringList{});
    // Nothing else is left beside the envelope.
    std::vector<std::string> names;
    // The sorted listing must be exactly doc.txt and the envelope, so no temporary or partial file
    // may remain.
    for (const auto& entry : fs::directory_iterator(folder.path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"doc.txt", row.envelopeName}));
  }
}

TEST_F(RealServiceTest, TimeStampsThroughTheLoopbackAuthority) {
  // The peer starts answering time-stamp requests only from here on.
  tsa->ServeTimeStamps();
  const std::string in = work / "contratto.txt";
  QString out;
  ASSERT_EQ(client->TimeStampFile(Q(in), out, err), 0) << err.toStdString();
  // The token is written beside the input with ".tsr" appended.
  EXPECT_EQ(out, Q(in + ".tsr"));
  // The token is a signed envelope of the authority over the time-stamp information.
  EXPECT_FALSE(Verified(out.toStdString(), {"-purpose", "any"}).empty());
  int status = -1;
  // -token_in tells openssl that the file holds a bare token. -data makes openssl recompute the
  // imprint from the input file and compare it with the token's.
  RunTool({"openssl", "ts", "-verify", "-data", in, "-in", out.toStdString(), "-token_in", "-CAfile",
           SharedTestPki().CertPem("ca")},
          &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
