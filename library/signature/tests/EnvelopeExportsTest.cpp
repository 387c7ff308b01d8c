// The envelope exports as a caller sees them: the staged library loaded from a temporary
// installation, with or without the XML and PDF test engines in its plug-in folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <ostream>
#include <filesystem>
#include <string>

#include "VtrSecurityWrapper.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "library/signature/tests/engines/EnvelopeEngineScripts.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"

namespace {

using Report = lumadex::testsupport::LibraryText;

// What GetFileTypeP7 answers for one input.
struct Type {
  int result, encoding, kind, detached;
  bool operator==(const Type&) const = default;
};

void PrintTo(const Type& t, std::ostream* os) {
  *os << "{" << t.result << ", " << t.encoding << ", " << t.kind << ", " << t.detached << "}";
}

// Every test runs in its own process (CTest), with its own installation, data and registry.
class EnvelopeExportsTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  void SetUp() override {
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    library.UnloadWhenDone();
  }

  void InstallEngines() {
    for (const char* engine : {"TestXmlEngine", "TestPdfEngine"})
      library.AddPlugin(std::string(TEST_ENGINES_DIR) + "/" + engine + ".so");
  }

  void Start() { ASSERT_EQ(Fn<decltype(&InitSecurityWrapper)>("InitSecurityWrapper")(), 1); }

  // The script of an engine that the library loaded from its plug-in folder.
  template <typename Script>
  Script* ScriptOf(const char* engine, const char* symbol) {
    return library.PluginScript<Script>(std::string(engine) + ".so", symbol);
  }

  Report NewReport() { return Report{nullptr, Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")}; }

  Type FileType(const std::string& name, bool asBuffer = false, int presetEncoding = 0) {
    auto get = Fn<decltype(&GetFileTypeP7)>("GetFileTypeP7");
    Type t{-1, presetEncoding, -1, -1};
    std::string bytes = Fixtures().Read(name);
    t.result = asBuffer ? get(bytes.data(), static_cast<int>(bytes.size()), &t.encoding, &t.kind, &t.detached)
                        : get(Fixtures().Path(name).c_str(), -1, &t.encoding, &t.kind, &t.detached);
    return t;
  }
};

TEST_F(EnvelopeExportsTest, GetFileTypeP7WithoutXmlOrPdfEngine) {
  // Type detection needs no session: it answers before the library is started too.
  EXPECT_EQ(FileType("attached.b64"), (Type{0, 2, 1, 0}));
  Start();
  const struct {
    const char* file;
    Type type;
  } cases[] = {
      {"attached.b64", {0, 2, 1, 0}},      {"attached.b64line", {0, 2, 1, 0}}, {"enveloped.pem", {0, 3, 2, 0}},
      {"detached.der", {0, 1, 1, 1}},      {"response.tsr", {0, 1, 3, 0}},     {"message.m7m", {0, 5, 3, 0}},
      {"tsd-protected.der", {0, 5, 3, 0}}, {"entrust-signed.txt", {0, 4, 1, 0}},
      {"plain.txt", {20102, 0, 0, 0}},     {"document.pdf", {20102, 0, 0, 0}}, {"signed.xml", {20102, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(FileType(c.file), c.type);
    EXPECT_EQ(FileType(c.file, true), c.type);
  }
  // A caller's leftover 9876 never turns the encoding into a content offset here.
  EXPECT_EQ(FileType("tsd-protected.der", false, 9876), (Type{0, 5, 3, 0}));
  const std::string missing = dir / "manca.p7m";
  int encoding = 1, kind = 1, detached = 1;
  EXPECT_EQ(Fn<decltype(&GetFileTypeP7)>("GetFileTypeP7")(missing.c_str(), 0, &encoding, &kind, &detached), 20102);
  EXPECT_EQ(encoding + kind + detached, 0);
}

TEST_F(EnvelopeExportsTest, GetFileTypeP7AsksTheXmlAndPdfEnginesAboutFilesOnly) {
  InstallEngines();
  Start();
  TestXmlScript* xml = ScriptOf<TestXmlScript>("TestXmlEngine", TEST_XML_SCRIPT_EXPORT);
  ASSERT_NE(xml, nullptr);
  const struct {
    const char* file;
    Type type;
  } cases[] = {
      {"document.xml", {0, 5, 4, 0}}, {"signed.xml", {0, 5, 5, 0}},       {"document.pdf", {0, 6, 6, 0}},
      {"signed.pdf", {0, 6, 7, 0}},   {"plain.txt", {20102, 0, 0, 0}},    {"message.m7m", {0, 5, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(FileType(c.file), c.type);
  }
  // Only what input loading does not read is handed to the engines.
  EXPECT_EQ(std::count(xml->isXmlPaths.begin(), xml->isXmlPaths.end(), Fixtures().Path("message.m7m")), 0);
  xml->isXmlPaths.clear();
  EXPECT_EQ(FileType("signed.xml", true), (Type{20102, 0, 0, 0}));
  EXPECT_TRUE(xml->isXmlPaths.empty());
}

TEST_F(EnvelopeExportsTest, OpenFileRoutesXmlAndSignedPdfFilesToTheirEngines) {
  InstallEngines();
  Start();
  TestXmlScript* xml = ScriptOf<TestXmlScript>("TestXmlEngine", TEST_XML_SCRIPT_EXPORT);
  TestPdfScript* pdf = ScriptOf<TestPdfScript>("TestPdfEngine", TEST_PDF_SCRIPT_EXPORT);
  ASSERT_TRUE(xml && pdf);
  auto open = Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile");

  XmlDocumentRecord record{};
  snprintf(record.label, sizeof record.label, "documento firmato");
  OPENSSL_STACK* records = OPENSSL_sk_new_null();
  OPENSSL_sk_push(records, &record);
  xml->documents = records;
  xml->verifyResult = 0;
  Report report = NewReport();
  EXPECT_EQ(open(Fixtures().Path("signed.xml").c_str(), nullptr, 0, &report.text), 0);
  ASSERT_EQ(xml->verifies.size(), 1u);
  EXPECT_EQ(xml->verifies[0].in, Fixtures().Path("signed.xml"));
  EXPECT_NE(report.str().find("documento firmato"), std::string::npos) << report.str();
  xml->documents = nullptr;
  OPENSSL_sk_free(records);

  pdf->names = "Firma1;";
  pdf->signatures = {{0, {}, 0, 1, 1, 1}};
  EXPECT_EQ(open(Fixtures().Path("signed.pdf").c_str(), nullptr, 0, nullptr), 0);
  ASSERT_EQ(pdf->verifies.size(), 1u);
  EXPECT_EQ(pdf->verifies[0].in, Fixtures().Path("signed.pdf"));

  // An unsigned PDF and an m7m file are opened as PKCS#7 inputs.
  xml->verifies.clear();
  pdf->verifies.clear();
  open(Fixtures().Path("document.pdf").c_str(), nullptr, 0, nullptr);
  open(Fixtures().Path("message.m7m").c_str(), nullptr, 0, nullptr);
  EXPECT_TRUE(pdf->verifies.empty());
  EXPECT_TRUE(xml->verifies.empty());
}

TEST_F(EnvelopeExportsTest, OpenFileOfASignedPdfWithoutPdfEngineIsNoPkcs7) {
  Start();
  EXPECT_EQ(Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(Fixtures().Path("signed.pdf").c_str(), nullptr, 0, nullptr),
            20102);
}

TEST_F(EnvelopeExportsTest, OperationsOutsideTheBufferFormDoNothing) {
  Start();
  auto create = Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer");
  const std::string input = EnvelopeFixtures::CONTENT;
  for (int op : {4, 5, 6, 7, 8, -1}) {
    SCOPED_TRACE(op);
    char* out = nullptr;
    int outLen = 1234;
    char* report = nullptr;
    EXPECT_EQ(create(input.data(), static_cast<int>(input.size()), &out, &outLen, op, nullptr, 0, 0, 0, 0, 0, 1,
                     &report, 1),
              0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outLen, 1234);
    EXPECT_EQ(report, nullptr);
  }
  // The file form takes op 4 to the XML signature, which needs a session key: none here.
  const std::string output = dir / "firmato.xml";
  EXPECT_EQ(Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(Fixtures().Path("document.xml").c_str(),
                                                                output.c_str(), 4, nullptr, 0, 0, 0, 0, 1, nullptr, 1),
            1);
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(EnvelopeExportsTest, ASignerPositionBeyondTheEnvelopeFailsBeforeAnythingIsMade) {
  Start();
  auto createFile = Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile");
  auto createBuffer = Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer");
  const std::string input = Fixtures().Path("twosigners.der");
  const std::string bytes = Fixtures().Read("twosigners.der");
  const std::string output = dir / "controfirmato.p7m";
  // And so do modes that mean nothing: with no session here, a road that asked for a key would
  // answer otherwise.
  for (int addsign : {12, 19, 22, 29, 30, 100, 1000, -1, -5}) {
    for (int op : {0, 3}) {
      SCOPED_TRACE(std::to_string(addsign) + " op " + std::to_string(op));
      EXPECT_EQ(createFile(input.c_str(), output.c_str(), op, nullptr, 0, addsign, 0, 0, 1, nullptr, 1), 20105);
      EXPECT_FALSE(std::filesystem::exists(output));
      char* out = nullptr;
      int outLen = 0;
      EXPECT_EQ(createBuffer(bytes.data(), static_cast<int>(bytes.size()), &out, &outLen, op, nullptr, 0, 0, addsign,
                             0, 0, 1, nullptr, 1),
                20105);
      EXPECT_EQ(out, nullptr);
    }
  }
  // Positions the envelope has pass on to the signature.
  for (int addsign : {10, 11, 20, 21})
    EXPECT_NE(createFile(input.c_str(), output.c_str(), 0, nullptr, 0, addsign, 0, 0, 1, nullptr, 1), 20105);
}

TEST_F(EnvelopeExportsTest, RefusalsComeBeforeAnythingIsBuiltOrOverwritten) {
  Start();
  auto createFile = Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile");
  const std::string input = dir / "documento.txt";
  const std::string output = dir / "documento.txt.m7m";
  WriteFile(input, "contenuto");
  // An m7m envelope holds a time-stamp reply: a signature or an encryption inside one is refused.
  for (int op : {0, 1, 3}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(createFile(input.c_str(), output.c_str(), op, "ONLYME", 0, 0, 0, 0, 5, nullptr, 1), 20200);
    EXPECT_FALSE(std::filesystem::exists(output));
  }
  EXPECT_NE(createFile(input.c_str(), output.c_str(), 2, nullptr, 0, 0, 0, 0, 5, nullptr, 1), 20200);

  // Opening a signed file into itself, by its name or through a link, would lose the signature.
  const std::string envelope = dir / "firmato.p7m";
  std::filesystem::copy_file(Fixtures().Path("attached.der"), envelope);
  std::filesystem::create_symlink(envelope, dir / "collegamento.p7m");
  auto open = Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile");
  for (const std::string& target : {envelope, dir / "collegamento.p7m"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(open(envelope.c_str(), target.c_str(), 0, nullptr), 20101);
    EXPECT_EQ(ReadFile(envelope), Fixtures().Read("attached.der"));
  }
}

TEST_F(EnvelopeExportsTest, MissingInputsAreRefused) {
  Start();
  const std::string output = dir / "out";
  char* out = nullptr;
  int outLen = 0;
  EXPECT_EQ(Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(nullptr, 10, &out, &outLen, 0, nullptr, 0, 0, 0, 0,
                                                                  0, 1, nullptr, 1),
            20100);
  EXPECT_EQ(Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(nullptr, output.c_str(), 1, nullptr, 0, 0, 0, 0, 1,
                                                              nullptr, 1),
            20100);
  EXPECT_EQ(Fn<decltype(&Pkcs7OpenBuffer)>("Pkcs7OpenBuffer")(nullptr, 10, &out, &outLen, 0, nullptr), 20100);
  EXPECT_EQ(Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(nullptr, output.c_str(), 0, nullptr), 20100);
  EXPECT_EQ(Fn<decltype(&XMLSignCreateFileTempl)>("XMLSignCreateFileTempl")(nullptr, output.c_str(), nullptr, 0, 0, 0,
                                                                            0, nullptr, 1),
            20100);
  EXPECT_EQ(Fn<decltype(&XMLSignOpenFile)>("XMLSignOpenFile")(nullptr, nullptr, nullptr), 20100);
  EXPECT_EQ(out, nullptr);
}

// A FIFO without a writer or an endless device named as the input: refused at once as an input that
// cannot be opened, never waited on (the service's one worker would block every client).
TEST_F(EnvelopeExportsTest, InputsThatAreNoRegularFileAreRefusedAtOnce) {
  Start();
  const std::string fifo = dir / "pipe.p7m";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string output = dir / "out";
  for (const std::string& input : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(input);
    auto opened = std::async(std::launch::async, [&] {
      return Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(input.c_str(), output.c_str(), 0, nullptr);
    });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A writer that comes and goes lets a blocked reader see the end, so the test can finish.
      const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) close(unblock);
      ADD_FAILURE() << "the opening waited on its input";
    }
    EXPECT_EQ(opened.get(), 20100);
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST_F(EnvelopeExportsTest, VerifyCertCodes) {
  Start();
  auto verify = Fn<decltype(&VerifyCert)>("VerifyCert");
  const std::string missing = dir / "manca.cer";
  EXPECT_EQ(verify(missing.c_str(), -1, nullptr), 20100);
  EXPECT_EQ(verify(missing.c_str(), 0, nullptr), 20109);
  EXPECT_EQ(verify("0123456789", 10, nullptr), 20109);
  // A certificate that loads, with no verification engine installed.
  Report report = NewReport();
  const auto& pki = lumadex::testsupport::SharedTestPki();
  EXPECT_EQ(verify(pki.CertPem("signer").c_str(), -1, &report.text), 20127);
  EXPECT_EQ(report.str().rfind("<CERTIFICATE", 0), 0u) << report.str();
  const std::string der = ReadFile(pki.CertDer("signer"));
  EXPECT_EQ(verify(der.data(), static_cast<int>(der.size()), nullptr), 20127);
}

TEST_F(EnvelopeExportsTest, BeforeAStartTheSessionOperationsAnswer1) {
  const std::string input = Fixtures().Path("attached.der");
  char* out = nullptr;
  int outLen = 0;
  EXPECT_EQ(Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(input.c_str(), -1, &out, &outLen, 0, nullptr, 0, 0,
                                                                  0, 0, 0, 1, nullptr, 1),
            1);
  EXPECT_EQ(Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(input.c_str(), nullptr, 0, nullptr), 1);
  EXPECT_EQ(Fn<decltype(&VerifyCert)>("VerifyCert")(input.c_str(), -1, nullptr), 1);
  EXPECT_EQ(Fn<decltype(&XMLSignOpenFile)>("XMLSignOpenFile")(input.c_str(), nullptr, nullptr), 1);
}

}  // namespace
