// Files signed, opened, encrypted and decrypted through the file forms of the staged library,
// whose content never passes whole through memory: contents of several read blocks, envelopes
// that `openssl cms -stream` writes (indefinite lengths, content in pieces), nested levels and
// damaged files. What the library writes is checked with the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
// After pem.h, which its PEM readers need.
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VtrSecurityWrapper.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/StreamedSignedData.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "library/signature/tests/FormatTestUtil.h"
#include "library/signature/tests/engines/TestTssEngineScript.h"
#include "platform/AtomicOutputHook.h"
#include "testing/EffectiveCapability.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/HeldWriter.h"
#include "testing/ProcessEnvironment.h"
#include "testing/ReadPause.h"
#include "testing/SanitizedBuild.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/peers/TsaPeer.h"

namespace {

using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TestPki;

// Several read blocks, and not a whole number of them or of cipher blocks.
constexpr size_t CONTENT_SIZE = (3 << 20) + 12345;

class FileRoadTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  std::string work = dir / "work";  // inputs and outputs only, so that left-over files show
  std::string document = work + "/video.bin";
  std::string content;

  void SetUp() override {
    lumadex::testsupport::WithoutDisplay();
    std::filesystem::create_directories(work);
    library.AddPlugin(P12_ENGINE_MODULE);
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    library.UnloadWhenDone();
    content.resize(CONTENT_SIZE);
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), static_cast<int>(content.size())), 1);
    WriteFile(document, content);
    const std::string config = dir / "start.cfg";
    WriteFile(config, "Plugins\\Pkcs12Plugin\\enabled#1\r\nBaseConfig\\CadesSign#1\r\n");
    ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, config.c_str()), 1);
  }

  void LoginAs(const std::string& kind) {
    Fn<decltype(&Logout)>("Logout")();
    ASSERT_EQ(Fn<decltype(&Login)>("Login")(0, "P12_ENGINE", SharedTestPki().P12(kind).c_str(), TestPki::PASSWORD,
                                            nullptr),
              0)
        << kind;
  }

  int Create(const std::string& in, const std::string& out, int op, const char* options, int format, int smime = 0) {
    return Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(in.c_str(), out.c_str(), op, options, 0, 0, 0, smime,
                                                              format, nullptr, 1);
  }

  int Open(const std::string& in, const std::string& out, std::string* report = nullptr) {
    char* xml = nullptr;
    const int result = Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(in.c_str(), out.c_str(), 0, &xml);
    if (report) *report = xml ? xml : "";
    Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(xml);
    return result;
  }

  // The same bytes opened from memory: its code, and its report in report.
  int OpenBuffer(const std::string& bytes, std::string* report) {
    char* out = nullptr;
    int outLength = 0;
    char* xml = nullptr;
    const int result = Fn<decltype(&Pkcs7OpenBuffer)>("Pkcs7OpenBuffer")(bytes.data(), static_cast<int>(bytes.size()),
                                                                         &out, &outLength, 0, &xml);
    *report = xml ? xml : "";
    Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(out);
    Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(xml);
    return result;
  }

  // An openssl cms command; its exit status.
  int Cms(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"openssl", "cms"});
    int status = -1;
    RunTool(argv, &status);
    return status;
  }

  // Damaged inputs: each fails with its code, leaving neither the output nor a temporary file.
  struct DamagedInput {
    const char* name;
    std::string bytes;
    int result;
  };
  template <size_t N>
  void ExpectNothingWritten(const DamagedInput (&cases)[N], const std::string& opened) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string damaged = work + "/danneggiato.p7m";
      WriteFile(damaged, c.bytes);
      EXPECT_EQ(Open(damaged, opened), c.result);
      EXPECT_FALSE(std::filesystem::exists(opened));
      for (const std::string& name : WorkFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }

  std::set<std::string> WorkFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work)) names.insert(entry.path().filename());
    return names;
  }
};

// Base64 of der on one line, or in lines of 64 characters ended by lineEnd.
std::string Base64(const std::string& der, const std::string& lineEnd = "") {
  std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  text.resize(static_cast<size_t>(n));
  if (lineEnd.empty()) return text;
  std::string lines;
  for (size_t at = 0; at < text.size(); at += 64) lines += text.substr(at, 64) + lineEnd;
  return lines;
}

// A report without what differs between two openings of the same envelope: the moment of each
// revocation look-up, and the input's length (a text file is longer than its DER).
std::string Comparable(std::string report) {
  for (size_t at = report.find("<REVSTATUS"); at != std::string::npos; at = report.find("<REVSTATUS", at + 1)) {
    const size_t from = report.find('>', at) + 1;
    report.erase(from, report.find("</REVSTATUS>", from) - from);
  }
  return report.substr(0, report.rfind("<LENGTH"));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(FileRoadTest, SignedFilesGoBothWaysWithOpensslStreamingOrNot) {
  LoginAs("signer");
  const std::string ca = SharedTestPki().CertPem("ca");
  // The library's envelope, in DER and PEM, verified by openssl and opened by the library.
  for (int format : {1, 3}) {
    SCOPED_TRACE(format);
    const std::string signedFile = work + "/firmato" + std::to_string(format) + ".p7m";
    ASSERT_EQ(Create(document, signedFile, 0, nullptr, format), 0);
    const std::string verified = work + "/verificato.bin";
    EXPECT_EQ(Cms({"-verify", "-binary", "-inform", format == 1 ? "DER" : "PEM", "-in", signedFile, "-CAfile", ca,
                   "-out", verified}),
              0);
    EXPECT_TRUE(ReadFile(verified) == content);
    const std::string opened = work + "/aperto.bin";
    EXPECT_EQ(Open(signedFile, opened), 20127);  // no certificate-verification engine: the warning only
    EXPECT_TRUE(ReadFile(opened) == content);
  }

  // openssl's, with and without -stream; then one of them signed again by the library: two
  // levels, the innermost content written.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    const std::string theirs = work + (stream ? "/openssl-stream.p7m" : "/openssl.p7m");
    std::vector<std::string> sign = {"-sign", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER",
                                     "-in", document, "-out", theirs, "-signer", SharedTestPki().CertPem("signer"),
                                     "-inkey", SharedTestPki().KeyPem("signer")};
    if (stream) sign.insert(sign.begin(), "-stream");
    ASSERT_EQ(Cms(sign), 0);
    const std::string opened = work + "/aperto.bin";
    std::string report;
    EXPECT_EQ(Open(theirs, opened, &report), 20127);
    EXPECT_TRUE(ReadFile(opened) == content);
    EXPECT_EQ(Count(report, "<SIGNER "), 1u) << report;
  }
  const std::string twice = work + "/due-livelli.p7m";
  ASSERT_EQ(Create(work + "/openssl-stream.p7m", twice, 0, nullptr, 1), 0);
  const std::string opened = work + "/interno.bin";
  std::string report;
  EXPECT_EQ(Open(twice, opened, &report), 20127);
  EXPECT_TRUE(ReadFile(opened) == content);
  EXPECT_EQ(Count(report, "<SIGNER "), 2u) << report;
  // Nothing is left beside the outputs.
  for (const std::string& name : WorkFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// An envelope whose content is empty opens to an empty file: the output that was there before
// is replaced, so that nobody takes its old bytes for the content. The answer is the one of any
// opening without a certificate-verification engine.
TEST_F(FileRoadTest, EnvelopesOfNoContentOpenToAnEmptyFileOverWhatWasThere) {
  LoginAs("signer");
  const std::string empty = work + "/vuoto.txt";
  WriteFile(empty, "");
  const auto library = [&](int format) {
    return [&, format](const std::string& out) { return Create(empty, out, 0, nullptr, format); };
  };
  const auto openssl = [&](const std::string& out) {
    return Cms({"-sign", "-binary", "-nodetach", "-outform", "DER", "-in", empty, "-out", out, "-signer",
                SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer")});
  };
  const struct {
    const char* name;
    std::function<int(const std::string& out)> sign;
  } envelopes[] = {
      {"the library's in DER", library(1)},
      {"the library's in PEM", library(3)},
      {"openssl's", openssl},
  };
  const std::string signedFile = work + "/vuoto.p7m", opened = work + "/aperto.txt";
  for (const auto& envelope : envelopes) {
    SCOPED_TRACE(envelope.name);
    ASSERT_EQ(envelope.sign(signedFile), 0);
    WriteFile(opened, "il contenuto di un'altra busta");
    EXPECT_EQ(Open(signedFile, opened), 20127);
    EXPECT_TRUE(std::filesystem::is_regular_file(opened));
    EXPECT_EQ(ReadFile(opened), "");
  }
  for (const std::string& name : WorkFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A caller killed while the library writes its output leaves nothing beside the document: the
// output is a file without a name until it is complete (the work folder's file system has them).
TEST_F(FileRoadTest, ACallerKilledWhileItSignsLeavesNothingBehind) {
  const int unnamed = open(work.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed < 0) GTEST_SKIP() << "no files without a name here: " << strerror(errno);
  close(unnamed);
  LoginAs("signer");
  const std::string folder = work + "/interrotto", input = folder + "/video.bin";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(document, input);
  lumadex::testsupport::InputReadHook reads(
      Fn<lumadex::testsupport::InputReadHook::Setter>("LumadexSetInputReadHook"));
  reads.At(input, CONTENT_SIZE / 2, [] { raise(SIGKILL); });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Create(input, input + ".p7m", 0, nullptr, 1);
    _exit(0);
  }
  reads.Cancel();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed in the middle of its pass: " << status;
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"video.bin"});
}

// A new signature in DER writes the content where the envelope's start is foreseen to end; where
// the lengths around it cross to a longer encoding (about 64 KiB of envelope), the foresight
// misses for some sizes and the envelope is written again around the stored content. Either
// way openssl verifies it and finds the file's bytes.
TEST_F(FileRoadTest, SignaturesOfContentsWhoseLengthsCrossAnEncodingSizeVerify) {
  LoginAs("signer");
  lumadex::testsupport::WriterHook hook(Fn<lumadex::testsupport::WriterHook::Setter>("LumadexSetWriterHook"));
  const std::string file = work + "/confine.bin", signedFile = work + "/confine.p7m";
  // The envelope of one byte tells what the envelope adds to its content: the content of the
  // envelope that just passes 64 KiB is found from it.
  WriteFile(file, "x");
  ASSERT_EQ(Create(file, signedFile, 0, nullptr, 1), 0);
  const size_t crossing = 65536 + 4 - (ReadFile(signedFile).size() - 1);
  int rewritten = 0;
  for (size_t size = crossing - 300; size <= crossing + 100; size += 10) {
    SCOPED_TRACE(size);
    WriteFile(file, content.substr(0, size));
    int opened = 0;
    std::function<void()> count = [&] {
      ++opened;
      hook.At(LUMADEX_WRITER_OPENS_FOLDER, signedFile, count);
    };
    hook.At(LUMADEX_WRITER_OPENS_FOLDER, signedFile, count);
    ASSERT_EQ(Create(file, signedFile, 0, nullptr, 1), 0);
    hook.Cancel();
    rewritten += opened > 1 ? 1 : 0;
    const std::string verified = work + "/verificato.bin";
    EXPECT_EQ(Cms({"-verify", "-noverify", "-binary", "-inform", "DER", "-in", signedFile, "-out", verified}), 0);
    EXPECT_TRUE(ReadFile(verified) == content.substr(0, size));
  }
  EXPECT_GT(rewritten, 0) << "no size made the envelope's start another length than foreseen";
  for (const std::string& name : WorkFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A parallel signer, a countersigner, and the envelope they go into carried over from its file.
TEST_F(FileRoadTest, SignersAddedToAnEnvelopeInAFileKeepItsContent) {
  LoginAs("signer");
  const std::string theirs = work + "/openssl-stream.p7m";
  ASSERT_EQ(Cms({"-sign", "-stream", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER", "-in", document,
                 "-out", theirs, "-signer", SharedTestPki().CertPem("signer"), "-inkey",
                 SharedTestPki().KeyPem("signer")}),
            0);
  const std::string parallel = work + "/parallela.p7m", counter = work + "/controfirma.p7m";
  ASSERT_EQ(Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(theirs.c_str(), parallel.c_str(), 0, nullptr, 0, 1, 0,
                                                              0, 1, nullptr, 1),
            0);
  ASSERT_EQ(Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(parallel.c_str(), counter.c_str(), 0, nullptr, 0, 11,
                                                              0, 0, 1, nullptr, 1),
            0);
  const std::string verified = work + "/verificato.bin", opened = work + "/aperto.bin";
  EXPECT_EQ(Cms({"-verify", "-binary", "-inform", "DER", "-in", counter, "-CAfile", SharedTestPki().CertPem("ca"),
                 "-out", verified}),
            0);
  EXPECT_TRUE(ReadFile(verified) == content);
  std::string report;
  // Without a certificate-verification engine each signer carries 20127: of two, the level's 20121.
  EXPECT_EQ(Open(counter, opened, &report), 20121);
  EXPECT_TRUE(ReadFile(opened) == content);
  EXPECT_EQ(Count(report, "<SIGNER "), 2u) << report;
  EXPECT_EQ(Count(report, "<COUNTERSIGNER "), 1u) << report;
}

// In DER or as base64 or PEM text.
TEST_F(FileRoadTest, DamagedSignedFilesFailWithTheirCodeAndWriteNothing) {
  LoginAs("signer");
  const std::string signedFile = work + "/firmato.p7m";
  ASSERT_EQ(Create(document, signedFile, 0, nullptr, 1), 0);
  const std::string der = ReadFile(signedFile);
  // A byte changed in the middle of the content leaves the envelope whole and fails its
  // signature; the content is still written, to be seen.
  std::string tampered = der;
  tampered[der.size() / 2] ^= 0x01;
  std::string overLong = der;
  overLong[2] = static_cast<char>(0x7f);  // the outer length: far beyond the end of the file
  // The same envelope as base64 and PEM text, whose decoding stops at the damage.
  const std::string text = Base64(der, "\n");
  const std::string pem = "-----BEGIN PKCS7-----\n" + text + "-----END PKCS7-----\n";
  const size_t middle = text[text.size() / 2] == '\n' ? text.size() / 2 + 1 : text.size() / 2;
  std::string tamperedText = text;  // a character of the content changed for another base64 one
  tamperedText[middle] = tamperedText[middle] == 'A' ? 'B' : 'A';
  std::string foreign = text;
  foreign[middle] = '!';
  const struct {
    const char* name;
    std::string bytes;
    int result;
    bool written;
  } cases[] = {
      {"cut in the content", der.substr(0, der.size() / 2), 20102, false},
      {"cut in the signers", der.substr(0, der.size() - 100), 20102, false},
      {"longer than the file", overLong, 20102, false},
      {"tampered content", tampered, 20115, true},
      {"PEM cut in the content", pem.substr(0, pem.size() / 2), 20102, false},
      {"PEM without its END line", pem.substr(0, pem.find("-----END")), 20102, false},
      {"base64 cut in the signers", text.substr(0, text.size() - 200), 20102, false},
      {"base64 longer than the file", Base64(overLong, "\n"), 20102, false},
      {"no base64 in the content", foreign, 20102, false},
      {"tampered base64 content", tamperedText, 20115, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = work + "/danneggiato.p7m", out = work + "/uscita.bin";
    WriteFile(damaged, c.bytes);
    EXPECT_EQ(Open(damaged, out), c.result);
    EXPECT_EQ(std::filesystem::exists(out), c.written);
    std::filesystem::remove(out);
    // Nor does a further signer or a countersigner go into a broken envelope, nor over content that
    // its signer did not sign.
    for (int addsign : {1, 10}) {
      EXPECT_EQ(Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(damaged.c_str(), out.c_str(), 0, nullptr, 0,
                                                                  addsign, 0, 0, 1, nullptr, 1),
                c.written ? 20115 : 20103)
          << addsign;
    }
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"video.bin", "firmato.p7m", "danneggiato.p7m"}));
  }
}

// Envelopes in base64 or PEM text are decoded as they are read: opened, decrypted, and given
// further signers, as their DER would be.
TEST_F(FileRoadTest, TextEnvelopesOpenDecryptAndTakeSigners) {
  LoginAs("signer");
  const std::string ca = SharedTestPki().CertPem("ca");
  const std::string der = work + "/openssl.p7m", pem = work + "/openssl.pem";
  const std::vector<std::string> sign = {"-sign", "-binary", "-nodetach", "-md", "sha256", "-in", document,
                                         "-signer", SharedTestPki().CertPem("signer"), "-inkey",
                                         SharedTestPki().KeyPem("signer")};
  std::vector<std::string> toDer = sign, toPem = sign;
  toDer.insert(toDer.end(), {"-outform", "DER", "-out", der});
  toPem.insert(toPem.end(), {"-stream", "-outform", "PEM", "-out", pem});
  ASSERT_EQ(Cms(toDer), 0);
  ASSERT_EQ(Cms(toPem), 0);
  const std::string oneLine = work + "/riga.b64", lines = work + "/righe.b64";
  WriteFile(oneLine, Base64(ReadFile(der)));
  WriteFile(lines, Base64(ReadFile(der), "\r\n"));
  const struct {
    std::string path;
    int encoding;
  } inputs[] = {{pem, 3}, {oneLine, 2}, {lines, 2}};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.path);
    int encoding = 0, type = 0, detached = -1;
    EXPECT_EQ(Fn<decltype(&GetFileTypeP7)>("GetFileTypeP7")(input.path.c_str(), -1, &encoding, &type, &detached), 0);
    EXPECT_EQ(encoding, input.encoding);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(detached, 0);
    const std::string opened = work + "/aperto.bin";
    std::string report;
    EXPECT_EQ(Open(input.path, opened, &report), 20127);
    EXPECT_TRUE(ReadFile(opened) == content);
    EXPECT_EQ(Count(report, "<SIGNER "), 1u) << report;
    std::filesystem::remove(opened);

    // A parallel signer, then a countersigner of the first: DER out, openssl reads it.
    const std::string parallel = work + "/parallela.p7m", counter = work + "/controfirma.p7m";
    ASSERT_EQ(Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(input.path.c_str(), parallel.c_str(), 0, nullptr, 0,
                                                                1, 0, 0, 1, nullptr, 1),
              0);
    const std::string parallelText = work + "/parallela.b64";
    WriteFile(parallelText, Base64(ReadFile(parallel), "\n"));
    ASSERT_EQ(Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(parallelText.c_str(), counter.c_str(), 0, nullptr, 0,
                                                                10, 0, 0, 1, nullptr, 1),
              0);
    EXPECT_EQ(Cms({"-verify", "-binary", "-inform", "DER", "-in", counter, "-CAfile", ca, "-out", opened}), 0);
    EXPECT_TRUE(ReadFile(opened) == content);
    EXPECT_EQ(Open(counter, opened, &report), 20121);
    EXPECT_EQ(Count(report, "<SIGNER "), 2u) << report;
    EXPECT_EQ(Count(report, "<COUNTERSIGNER "), 1u) << report;
  }

  LoginAs("encrypt");
  const std::string encrypted = work + "/cifrato.pem", decrypted = work + "/decifrato.bin";
  ASSERT_EQ(Cms({"-encrypt", "-stream", "-binary", "-des3", "-outform", "PEM", "-in", document, "-out", encrypted,
                 SharedTestPki().CertPem("encrypt")}),
            0);
  EXPECT_EQ(Open(encrypted, decrypted), 0);
  EXPECT_TRUE(ReadFile(decrypted) == content);
  for (const std::string& name : WorkFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(FileRoadTest, EncryptedFilesGoBothWaysAndADamagedOneWritesNothing) {
  LoginAs("encrypt");
  const std::string key = SharedTestPki().KeyPem("encrypt"), cert = SharedTestPki().CertPem("encrypt");
  for (int smime : {0, 1}) {
    SCOPED_TRACE(smime);
    const std::string mine = work + "/cifrato.p7m";
    ASSERT_EQ(Create(document, mine, 1, "ONLYME", 1, smime), 0);
    const std::string decrypted = work + "/decifrato.bin";
    ASSERT_EQ(Cms({"-decrypt", "-binary", "-inform", "DER", "-in", mine, "-inkey", key, "-recip", cert, "-out",
                   decrypted}),
              0);
    if (!smime) {
      EXPECT_TRUE(ReadFile(decrypted) == content);
    }
    // A wrapped file comes back as the file, not as its MIME text.
    EXPECT_EQ(Open(mine, decrypted), 0);
    EXPECT_TRUE(ReadFile(decrypted) == content);
  }
  const std::string theirs = work + "/openssl.p7m";
  ASSERT_EQ(Cms({"-encrypt", "-stream", "-binary", "-des3", "-outform", "DER", "-in", document, "-out", theirs, cert}),
            0);
  const std::string opened = work + "/aperto.bin";
  EXPECT_EQ(Open(theirs, opened), 0);
  EXPECT_TRUE(ReadFile(opened) == content);
  std::filesystem::remove(opened);

  // The content-encryption key of the only recipient spoilt: the key is refused before any
  // content is read. A spoilt padding is refused when the content ends; a cut file, the envelope.
  const std::string der = ReadFile(work + "/cifrato.p7m");
  auto parsed = [&der] {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  };
  PKCS7* p7 = parsed();
  ASSERT_NE(p7, nullptr);
  ASN1_OCTET_STRING* encryptedKey = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0)->enc_key;
  encryptedKey->data[encryptedKey->length / 2] ^= 0x55;
  const std::string spoiltKey = Der(p7);
  PKCS7_free(p7);
  // In CBC a bit flipped in the block before the last flips the same bit of the last plain
  // block: its last byte, the padding length, becomes larger than any block. (Flipping a bit of the
  // last block itself would leave a padding that is right once in about 256 keys.)
  p7 = parsed();
  ASSERT_NE(p7, nullptr);
  PKCS7_ENC_CONTENT* encrypted = p7->d.enveloped->enc_data;
  const EVP_CIPHER* cipher = EVP_get_cipherbyobj(encrypted->algorithm->algorithm);
  ASSERT_NE(cipher, nullptr);
  const int block = EVP_CIPHER_get_block_size(cipher);
  ASSERT_GT(encrypted->enc_data->length, 2 * block);
  encrypted->enc_data->data[encrypted->enc_data->length - block - 1] ^= 0x80;
  const std::string spoiltPadding = Der(p7);
  PKCS7_free(p7);
  const DamagedInput cases[] = {
      {"spoilt key", spoiltKey, 20109},
      {"spoilt padding", spoiltPadding, 20109},
      {"cut", der.substr(0, der.size() - 1000), 20102},
  };
  ExpectNothingWritten(cases, opened);
}

// A signed-and-enveloped file (no openssl command writes one) opens through the signed data it
// stands for, as the same envelope given in memory does; damage to it writes nothing.
TEST_F(FileRoadTest, SignedAndEnvelopedFilesOpenAsTheirBufferDoes) {
  LoginAs("encrypt");
  const auto pem = [](const std::string& path, bool key) -> void* {
    BIO* in = BIO_new_file(path.c_str(), "r");
    void* read = key ? static_cast<void*>(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr))
                     : static_cast<void*>(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
    return read;
  };
  X509* signer = static_cast<X509*>(pem(SharedTestPki().CertPem("signer"), false));
  EVP_PKEY* signerKey = static_cast<EVP_PKEY*>(pem(SharedTestPki().KeyPem("signer"), true));
  X509* recipient = static_cast<X509*>(pem(SharedTestPki().CertPem("encrypt"), false));
  ASSERT_TRUE(signer && signerKey && recipient);
  PKCS7* p7 = PKCS7_new();
  ASSERT_TRUE(PKCS7_set_type(p7, NID_pkcs7_signedAndEnveloped));
  ASSERT_TRUE(PKCS7_add_signature(p7, signer, signerKey, EVP_sha256()));
  ASSERT_TRUE(PKCS7_add_certificate(p7, signer));
  ASSERT_TRUE(PKCS7_add_recipient(p7, recipient));
  ASSERT_TRUE(PKCS7_set_cipher(p7, EVP_des_ede3_cbc()));
  BIO* stream = PKCS7_dataInit(p7, nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(BIO_write(stream, content.data(), static_cast<int>(content.size())), static_cast<int>(content.size()));
  ASSERT_EQ(BIO_flush(stream), 1);
  ASSERT_TRUE(PKCS7_dataFinal(p7, stream));
  BIO_free_all(stream);
  const std::string der = Der(p7);
  // The content-encryption key spoilt: refused before any content is read.
  ASN1_OCTET_STRING* encryptedKey = sk_PKCS7_RECIP_INFO_value(p7->d.signed_and_enveloped->recipientinfo, 0)->enc_key;
  encryptedKey->data[encryptedKey->length / 2] ^= 0x55;
  const std::string spoiltKey = Der(p7);
  PKCS7_free(p7);
  X509_free(signer);
  X509_free(recipient);
  EVP_PKEY_free(signerKey);

  std::string bufferReport;
  const int bufferResult = OpenBuffer(der, &bufferReport);
  EXPECT_EQ(Count(bufferReport, "<SIGNER "), 1u) << bufferReport;

  const std::string opened = work + "/aperto.bin";
  const std::string pemText = "-----BEGIN PKCS7-----\n" + Base64(der, "\n") + "-----END PKCS7-----\n";
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"DER", der}, {"base64", Base64(der, "\r\n")},
                                    {"PEM", pemText}}) {
    SCOPED_TRACE(name);
    const std::string input = work + "/firmato-cifrato.p7m";
    WriteFile(input, bytes);
    std::string report;
    EXPECT_EQ(Open(input, opened, &report), bufferResult);
    EXPECT_TRUE(ReadFile(opened) == content);
    EXPECT_TRUE(Comparable(report) == Comparable(bufferReport)) << report;
    std::filesystem::remove(opened);
  }

  const DamagedInput cases[] = {
      {"spoilt key", spoiltKey, 20109},
      {"cut in the content", der.substr(0, der.size() / 2), 20102},
      {"cut in the signers", der.substr(0, der.size() - 10), 20102},
  };
  ExpectNothingWritten(cases, opened);
}

// Enveloped data of version 5 carries zlib-compressed content: inflated as it is decrypted, and a
// compressed stream that does not end is damage, not a shorter file.
TEST_F(FileRoadTest, CompressedEnvelopedFilesInflateAsTheyAreDecrypted) {
  LoginAs("encrypt");
  const std::string compressed = work + "/compresso.z";
  int status = -1;
  RunTool({"python3", "-c",
           "import sys, zlib; open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read()))", document,
           compressed},
          &status);
  ASSERT_EQ(status, 0);
  const std::string whole = ReadFile(compressed);
  // A compressed version-5 envelope of bytes, by way of openssl's version-0 one.
  const auto envelope = [&](const std::string& bytes) {
    const std::string plain = work + "/in.z", encrypted = work + "/in.p7m";
    WriteFile(plain, bytes);
    EXPECT_EQ(Cms({"-encrypt", "-binary", "-des3", "-outform", "DER", "-in", plain, "-out", encrypted,
                   SharedTestPki().CertPem("encrypt")}),
              0);
    const std::string der = ReadFile(encrypted);
    std::filesystem::remove(plain);
    std::filesystem::remove(encrypted);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_TRUE(p7 && ASN1_INTEGER_set(p7->d.enveloped->version, 5));
    std::string out = p7 ? Der(p7) : std::string();
    PKCS7_free(p7);
    return out;
  };
  const std::string opened = work + "/aperto.bin";
  const std::string input = work + "/compresso.p7m";
  WriteFile(input, envelope(whole));
  EXPECT_EQ(Open(input, opened), 0);
  EXPECT_TRUE(ReadFile(opened) == content);
  std::filesystem::remove(opened);
  std::filesystem::remove(compressed);

  const DamagedInput cases[] = {
      {"compressed stream cut", envelope(whole.substr(0, whole.size() / 2)), 20109},
      {"not compressed", envelope(content.substr(0, 100000)), 20109},
  };
  ExpectNothingWritten(cases, opened);
}

// Time-stamped data read as it goes: the token checked over the content (and the metadata it
// protects), the content written out, the report that of the same data opened from memory.
TEST_F(FileRoadTest, TimeStampedFilesOpenAsTheirBufferDoes) {
  LoginAs("signer");
  const std::string opened = work + "/aperto.bin";
  const std::string input = work + "/marcato.tsd";
  const auto make = [&](std::vector<std::string> options) {
    options.insert(options.begin(), {"--out", input, "--content", document, "--tsa-pki", SharedTestPki().Dir()});
    formattest::RunFixtureMaker("make_tsd.py", options);
    return ReadFile(input);
  };
  const struct {
    const char* name;
    std::vector<std::string> options;
  } forms[] = {
      {"DER", {}},
      {"hash-protected metadata", {"--hash-protected", "--file-name", "video.bin"}},
      {"base64", {"--encoding", "base64", "--meta", "--file-name", "video.bin"}},
  };
  std::string der;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string bytes = make(form.options);
    if (der.empty()) der = bytes;
    std::string report, bufferReport;
    EXPECT_EQ(Open(input, opened, &report), OpenBuffer(bytes, &bufferReport));
    EXPECT_TRUE(ReadFile(opened) == content);
    EXPECT_TRUE(Comparable(report) == Comparable(bufferReport)) << report << "\n" << bufferReport;
    std::filesystem::remove(opened);
  }

  // A content changed under its token fails as from memory.
  std::string changed = der;
  changed[changed.size() / 2] ^= 0x01;
  WriteFile(input, changed);
  std::string report, bufferReport;
  const int changedResult = Open(input, opened, &report);
  EXPECT_NE(changedResult, 0);
  EXPECT_EQ(changedResult, OpenBuffer(changed, &bufferReport));
  std::filesystem::remove(opened);

  const DamagedInput cases[] = {
      {"cut in the content", der.substr(0, der.size() / 2), 20102},
      {"cut in the token", der.substr(0, der.size() - 100), 20102},
  };
  ExpectNothingWritten(cases, opened);
}

// An m7m file (a signed file and the time stamp over it in one MIME message) read by its parts:
// the signed file taken out into a temporary file, never the message whole in memory.
TEST_F(FileRoadTest, M7mFilesOpenAsTheirBufferDoes) {
  LoginAs("signer");
  const std::string signedFile = work + "/firmato.p7m";
  ASSERT_EQ(Create(document, signedFile, 0, nullptr, 1), 0);
  const std::string token = work + "/token.der";
  formattest::RunFixtureMaker("make_tsd.py", {"--out", work + "/unused.tsd", "--content", signedFile, "--tsa-pki",
                                              SharedTestPki().Dir(), "--token-out", token});
  const std::string tokenDer = ReadFile(token);
  const auto* p = reinterpret_cast<const unsigned char*>(tokenDer.data());
  PKCS7* tokenP7 = d2i_PKCS7(nullptr, &p, static_cast<long>(tokenDer.size()));
  ASSERT_NE(tokenP7, nullptr);
  const std::string m7m = work + "/firmato.p7m.m7m";
  BIO* out = BIO_new_file(m7m.c_str(), "wb");
  ASSERT_GT(WriteM7m(out, tokenP7, reinterpret_cast<const unsigned char*>(signedFile.c_str()), 0, m7m.c_str()), 0);
  BIO_free(out);
  PKCS7_free(tokenP7);
  for (const std::string& name : {signedFile, token, work + "/unused.tsd"}) std::filesystem::remove(name);
  const std::string whole = ReadFile(m7m);

  const std::string opened = work + "/aperto.bin";
  std::string report, bufferReport;
  EXPECT_EQ(Open(m7m, opened, &report), OpenBuffer(whole, &bufferReport));
  EXPECT_TRUE(ReadFile(opened) == content);
  EXPECT_TRUE(Comparable(report) == Comparable(bufferReport)) << report << "\n" << bufferReport;
  EXPECT_EQ(Count(report, "<SIGNER "), 1u);
  std::filesystem::remove(opened);

  // The signed file changed inside the message: the token and the signature fail as from memory.
  std::string changed = whole;
  changed[changed.size() / 2] ^= 0x01;
  WriteFile(m7m, changed);
  const int changedResult = Open(m7m, opened, &report);
  EXPECT_NE(changedResult, 0);
  EXPECT_NE(changedResult, 20127);
  EXPECT_EQ(changedResult, OpenBuffer(changed, &bufferReport));
  std::filesystem::remove(opened);

  const DamagedInput cases[] = {
      {"cut before the time stamp", whole.substr(0, whole.size() / 2), 20102},
  };
  ExpectNothingWritten(cases, opened);
}

// The calling thread reads as one who may take no lease on a file: the file becomes another
// user's, and the thread gives up the right to lease files of others (CAP_LEASE) until this goes;
// threads it starts meanwhile start without it too. Only root can make it so: Error() tells why not.
class ReaderWithoutLeases {
 public:
  explicit ReaderWithoutLeases(const std::string& path) {
    constexpr uid_t NOBODY = 65534;
    if (chown(path.c_str(), NOBODY, NOBODY) != 0)
      error_ = "a file of another user: " + std::string(strerror(errno));
    else if (!(given_ = LeaseRight(false)))
      error_ = "CAP_LEASE: " + std::string(strerror(errno));
  }
  ~ReaderWithoutLeases() {
    if (given_) {
      EXPECT_TRUE(LeaseRight(true));
    }
  }
  const std::string& Error() const { return error_; }

 private:
  static bool LeaseRight(bool held) { return lumadex::testsupport::SetEffectiveCapability(CAP_LEASE, held); }

  bool given_ = false;
  std::string error_;
};

// Every writer of the library with an output that is its input under another name, or no regular
// file: each refuses before it writes anything, and the input and the thing at the output stay
// what they were. The writers are first shown to work with an output of their own. Nor does a
// folder on the output's path switched to the input's folder while the writer works let it
// replace the input: switched before the writer opens the folder, the output is refused; after,
// it goes where the path led before.
class WriterTargetTest : public FileRoadTest {
 protected:
  std::unique_ptr<lumadex::testsupport::TsaPeer> tsa;

  void SetUp() override {
    library.AddPlugin(TEST_TSS_ENGINE_MODULE);
    FileRoadTest::SetUp();
    tsa = std::make_unique<lumadex::testsupport::TsaPeer>(SharedTestPki());
    library.PluginScript<TestTssScript>("TestTssEngine.so", TEST_TSS_SCRIPT_EXPORT)->server = tsa->TcpAddress();
  }

  using Writer = std::function<int(const std::string& in, const std::string& out)>;
  // Whether what a writer wrote of in holds together: its signatures or its time stamp cover the
  // content it carries, or a detached signature covers a whole version of its content; what it
  // encrypted is one whole version of its input.
  using Sound = std::function<bool(const std::string& out, const std::string& in)>;
  struct WriterRow {
    const char* name;
    const char* login;  // the key of the session, or none
    std::string input;  // copied into the row's own folder
    Writer write;
    // For outputs that differ from one call to the next (a signature's time, an encryption's key);
    // any other is the one the writer makes of a whole version of its input.
    Sound sound = {};
  };

  // openssl's verification of the signatures of a signed file in DER, or in base64 lines; with
  // original, the file whose signature it is, the content they cover is also one whole version of
  // that file: as it was, or as it is now.
  Sound SignaturesVerify(bool base64, const std::string& original = {}) {
    return [this, base64, original](const std::string& out, const std::string& in) {
      std::string envelope = out;
      if (base64) {
        envelope = out + ".pem";
        WriteFile(envelope, "-----BEGIN PKCS7-----\n" + ReadFile(out) + "-----END PKCS7-----\n");
      }
      const std::string carried = out + ".contenuto";
      if (Cms({"-verify", "-noverify", "-binary", "-inform", base64 ? "PEM" : "DER", "-in", envelope, "-out",
               carried}) != 0)
        return false;
      return original.empty() || IsAWholeVersion(ReadFile(carried), original, in);
    };
  }

  // Whether content is the file original as it was, or the file in as it is now: no mix of both.
  static bool IsAWholeVersion(const std::string& content, const std::string& original, const std::string& in) {
    return content == ReadFile(original) || content == ReadFile(in);
  }

  // openssl's decryption of an envelope in DER with the key of the "encrypt" identity: one whole
  // version of the file original, as it was or as it is now.
  Sound DecryptsToAWholeVersion(const std::string& original) {
    return [this, original](const std::string& out, const std::string& in) {
      const std::string plain = out + ".decifrato";
      return Cms({"-decrypt", "-binary", "-inform", "DER", "-in", out, "-recip", SharedTestPki().CertPem("encrypt"),
                  "-inkey", SharedTestPki().KeyPem("encrypt"), "-out", plain}) == 0 &&
             IsAWholeVersion(ReadFile(plain), original, in);
    };
  }

  // Whether the writer, when nothing disturbs it, answers result and writes out (its bytes, or
  // nothing) for its input as it was, or for in as it is now: a call that did not fail for a change
  // answers for one whole version.
  bool AsForAWholeVersion(const WriterRow& writer, const std::string& in, const std::string& out, int result) {
    const auto made = [](const std::string& path) {
      return std::filesystem::exists(path) ? std::optional<std::string>(ReadFile(path)) : std::nullopt;
    };
    const std::optional<std::string> written = made(out);
    const std::string folder = work + "/versione", copy = folder + "/" + std::filesystem::path(in).filename().string();
    const std::string again = folder + "/uscita";
    bool same = false;
    for (const std::string& version : {writer.input, in}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(version, copy);
      same = (writer.write(copy, again) == result && made(again) == written) || same;
    }
    std::filesystem::remove_all(folder);
    return same;
  }

  // openssl's verification of a detached signature in DER over the content given, original, as it
  // was before any change, or as it is now.
  Sound DetachedSignaturesVerify(const std::string& original) {
    return [this, original](const std::string& out, const std::string& in) {
      for (const std::string& content : {original, in})
        if (Cms({"-verify", "-noverify", "-binary", "-inform", "DER", "-in", out, "-content", content, "-out",
                 "/dev/null"}) == 0)
          return true;
      return false;
    };
  }

  void ExpectInputChangesNeverWritten(const WriterRow& writer, lumadex::testsupport::WriterHook& hook,
                                      lumadex::testsupport::InputReadHook& reads);
  void ExpectNamesToTheLimitAndLinksWritten(const WriterRow& writer, const std::string& input);

  // Whether the time stamp of an m7m file stamps the file it carries, one whole version of the file
  // original.
  static Sound StampsItsContent(const std::string& original) {
    return [original](const std::string& out, const std::string& in) {
      const std::optional<std::string> stamped = StampedContent(out);
      return stamped && IsAWholeVersion(*stamped, original, in);
    };
  }

  // The file an m7m carries, when its time stamp stamps it.
  static std::optional<std::string> StampedContent(const std::string& out) {
    std::unique_ptr<BIO, int (*)(BIO*)> message(BIO_new_file(out.c_str(), "rb"), BIO_free);
    unsigned char *reply = nullptr, *part1 = nullptr;
    int64_t replyLength = 0, part1Length = 0;
    if (!message || ParseMime(message.get(), &reply, &replyLength, &part1, &part1Length) != 1) return std::nullopt;
    const std::unique_ptr<unsigned char[]> replyOwned(reply), part1Owned(part1);
    std::unique_ptr<BIO, int (*)(BIO*)> text(BIO_new_mem_buf(reply, static_cast<int>(replyLength)), BIO_free);
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO_push(b64, text.get());
    std::unique_ptr<TS_RESP, void (*)(TS_RESP*)> response(d2i_TS_RESP_bio(b64, nullptr), TS_RESP_free);
    BIO_pop(b64);
    BIO_free(b64);
    const TS_TST_INFO* info = response ? TS_RESP_get_tst_info(response.get()) : nullptr;
    const std::string carried(reinterpret_cast<const char*>(part1), static_cast<size_t>(part1Length));
    if (!info || StampedDigest(info) != Sha256(carried)) return std::nullopt;
    return carried;
  }

  // Whether a bare time-stamp token in DER stamps one whole version of the file original.
  static Sound TokenStampsItsContent(const std::string& original) {
    return [original](const std::string& out, const std::string& in) {
      const std::optional<std::string> stamped = TokenDigest(ReadFile(out));
      return stamped && (*stamped == Sha256(ReadFile(original)) || *stamped == Sha256(ReadFile(in)));
    };
  }

  // The imprint of a bare time-stamp token in DER, when it is one.
  static std::optional<std::string> TokenDigest(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, void (*)(PKCS7*)> token(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    std::unique_ptr<TS_TST_INFO, void (*)(TS_TST_INFO*)> info(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr,
                                                              TS_TST_INFO_free);
    if (!info) return std::nullopt;
    return StampedDigest(info.get());
  }

  // The imprint a token's information stamps.
  static std::string StampedDigest(const TS_TST_INFO* info) {
    const ASN1_OCTET_STRING* stamped =
        TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(const_cast<TS_TST_INFO*>(info)));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(stamped)),
                       static_cast<size_t>(ASN1_STRING_length(stamped)));
  }

  static std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
  }
};

// A writer whose input changes while it works: before it opens its output's folder, at the first
// byte and at the middle byte of its first pass over the input (and of its last, or of each), at
// the first byte of each later pass, and before its rename. Written to in place (a few bytes, half
// of them, truncated and written again; by a program that holds it open, also through a shared
// mapping whose pages it wrote already, which moves none of the file's times; by one that opens it
// for writing only then, whichever pass reads it), grown, or saved over by a rename, the input
// fails the call with 20107 (or 20100, another size found by a read) and nothing is written,
// whatever error a later pass met in the other version, unless the change came after the last
// look at it, just before the rename: what was read is written then, and it holds together (its
// signatures and its time stamp cover the content it carries; what it encrypted or opened is one
// whole version of the input). A change that shows in none of the file's times may also have been
// read whole, as the version that the call answers for, written or refused as that version is;
// never a mix of two, also when the writer's call may take no lease on the file, which is another
// user's. No lease taken on the way signals the test's process, which leaves SIGIO at its
// default: it would end.
void WriterTargetTest::ExpectInputChangesNeverWritten(const WriterRow& writer, lumadex::testsupport::WriterHook& hook,
                                                      lumadex::testsupport::InputReadHook& reads) {
  using lumadex::testsupport::HeldWriter;
  const std::string folder = std::filesystem::path(writer.input).parent_path().string() + "/cambiato";
  const std::string input = folder + "/" + std::filesystem::path(writer.input).filename().string();
  const std::string out = folder + "/uscita";
  // The file's bytes with other bytes of the same size in its middle half, where an envelope's
  // content lies: an envelope stays one.
  const auto changed = [&] {
    std::string bytes = ReadFile(input);
    for (size_t at = bytes.size() / 4; at < bytes.size() * 3 / 4; ++at) bytes[at] = static_cast<char>(~bytes[at]);
    return bytes;
  };
  // A program that opens the file for writing to change it. While the call holds a lease on the
  // file, that open waits until the call lets go, which a call stopped in this test's hook never
  // does: the change is made on a thread of its own then, after the open refused at once has asked
  // the call to let go, as the waiting open of any other program asks it.
  std::optional<std::thread> opening;
  const auto opensIt = [&](std::function<void()> change) {
    return [&, change] {
      const int fd = open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      if (fd < 0 && errno == EWOULDBLOCK)
        opening.emplace(change);
      else
        change();
    };
  };
  // Written again from its start, opened with flags.
  const auto overwrite = [&](int flags) {
    const std::string bytes = changed();
    const int fd = open(input.c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  // A program that has had the file open for writing since before the call: one that opens it
  // while a pass reads it waits for that pass.
  std::optional<HeldWriter> held;
  const auto holdOpen = [&](HeldWriter::Through through) {
    return [&, through] {
      held.emplace(input, through);
      ASSERT_EQ(held->Error(), "");
    };
  };
  const auto writeHeld = [&] { ASSERT_TRUE(held && held->Write(0, changed())); };
  // A program that opens the file for writing while a pass reads it, as an editor that saves.
  std::optional<lumadex::testsupport::OpeningWriter> opener;
  const auto openAndWrite = [&] { opener.emplace(input, changed(), HeldWriter::Through::FILE); };
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(writer.input));
  struct Moment {
    const char* name;
    int writerPoint;  // or -1: at byte readAt of a pass
    int64_t readAt;
    bool lookedAtAfter;  // the input is looked at after this moment, before anything is stored
    enum { FIRST, LAST, EVERY, EVERY_LATER } passes = FIRST;  // the passes whose read of readAt it comes before
  };
  const Moment opensFolder{"before the output's folder is opened", LUMADEX_WRITER_OPENS_FOLDER, 0, true};
  const Moment replaces{"before the rename", LUMADEX_WRITER_REPLACES, 0, false};
  const Moment firstByte{"at the first byte read", -1, 0, true};
  const Moment middleByte{"at the middle byte read", -1, size / 2, true};
  const Moment middleOfLastPass{"at the middle byte of the last pass", -1, size / 2, true, Moment::LAST};
  const Moment middleOfEachPass{"at the middle byte of a pass", -1, size / 2, true, Moment::EVERY};
  // Between two passes: the ones before read one version whole, the ones after another.
  const Moment laterPass{"at the first byte of a later pass", -1, 0, true, Moment::EVERY_LATER};
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<Moment> moments;
    std::function<void()> before = {};  // once the input is in place, before the call
    bool leaseless = false;             // the call made by one who may take no lease on the input
    // Whether the change shows in the file's size, times or identity: one that does not (through
    // a mapping) may be read whole, as the version the output is made of.
    bool shown = true;
  } changes[] = {
      {"edited in place", opensIt([&] {
         const int fd = open(input.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const off_t middle = lseek(fd, 0, SEEK_END) / 2;
         ASSERT_EQ(pwrite(fd, "MODIFICATO", 10, middle), 10);
         close(fd);
       }),
       {opensFolder, replaces}},
      {"overwritten in place with other bytes of the same size", writeHeld, {middleByte, laterPass},
       holdOpen(HeldWriter::Through::FILE)},
      {"rewritten through a shared mapping whose pages were written already", writeHeld, {middleOfEachPass, laterPass},
       holdOpen(HeldWriter::Through::MAPPING), false, false},
      {"rewritten through a shared mapping, read by one who may take no lease on it", writeHeld, {middleByte},
       holdOpen(HeldWriter::Through::MAPPING), true, false},
      {"opened for writing by another program, which writes", openAndWrite, {middleByte, middleOfLastPass}},
      {"truncated and written again", opensIt([&] { overwrite(O_TRUNC); }), {firstByte}},
      {"grown", opensIt([&] { WriteFile(input, ReadFile(input) + "aggiunto in coda"); }), {opensFolder, replaces}},
      {"saved over by a rename",
       [&] {
         std::string bytes = ReadFile(input);
         bytes[bytes.size() / 2] ^= 0x55;
         WriteFile(input + ".nuovo", bytes);
         std::filesystem::rename(input + ".nuovo", input);
       },
       {opensFolder, replaces}},
  };
  const auto fresh = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(writer.input, input);
  };
  for (const auto& change : changes) {
    for (const Moment& moment : change.moments) {
      // The passes at whose read the change comes, counted by a call that nothing disturbs: a
      // writer that opens the file at a later pass finds a new lease on it.
      std::vector<int> passes{1};
      if (moment.passes != Moment::FIRST) {
        fresh();
        reads.At(input, moment.readAt, nullptr, INT_MAX);
        writer.write(input, out);
        ASSERT_TRUE(std::filesystem::exists(out));
        const int count = reads.TimesRead();
        reads.Cancel();
        passes.clear();
        const int first = moment.passes == Moment::LAST ? count : moment.passes == Moment::EVERY ? 1 : 2;
        for (int pass = first; pass <= count; ++pass) passes.push_back(pass);
      }
      for (const int pass : passes) {
        SCOPED_TRACE(std::string(change.name) + " " + moment.name + ", pass " + std::to_string(pass));
        fresh();
        std::optional<ReaderWithoutLeases> leaseless;
        if (change.leaseless && !leaseless.emplace(input).Error().empty()) {
          std::cout << "[ skipped ] " << leaseless->Error() << std::endl;
          continue;
        }
        if (change.before) change.before();
        bool done = false;
        const auto act = [&] {
          change.change();
          done = true;
        };
        if (moment.writerPoint >= 0)
          hook.At(moment.writerPoint, out, act);
        else
          reads.At(input, moment.readAt, act, pass);
        const int result = writer.write(input, out);
        hook.Cancel();
        reads.Cancel();
        if (opening) opening->join();
        opening.reset();
        if (opener) {
          EXPECT_TRUE(opener->Finish()) << "the writer never wrote";
        }
        opener.reset();
        leaseless.reset();
        held.reset();
        EXPECT_TRUE(done) << "the moment never came: " << result;
        if (result == 20107 || result == 20100) {
          EXPECT_FALSE(std::filesystem::exists(out));
        } else {
          // Not failed for the change: what it read is one version, the one its answer is about.
          EXPECT_FALSE(moment.lookedAtAfter && change.shown) << "not failed, for a file changed as it was read";
          if (writer.sound && result == 0)
            EXPECT_TRUE(writer.sound(out, input)) << "written, and it does not hold together";
          else
            EXPECT_TRUE(AsForAWholeVersion(writer, input, out, result)) << result << " is no version's answer";
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder))
          EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
      }
    }
  }
  std::filesystem::remove_all(folder);
}

// Outputs named up to the file system's limit of 255 bytes (and of 123 accented letters, two
// bytes each) are written; one at the name of a link replaces the link with a file of a new
// file's mode, whatever the mode of the file the link points to, which stays as it was.
void WriterTargetTest::ExpectNamesToTheLimitAndLinksWritten(const WriterRow& writer, const std::string& input) {
  const std::string folder = std::filesystem::path(input).parent_path().string() + "/nomi";
  std::filesystem::create_directories(folder);
  std::string accented;
  for (int i = 0; i < 123; ++i) accented += "\u00e0";
  for (const std::string& name : {std::string(246, 'n'), std::string(255, 'n'), accented + ".p7m"}) {
    SCOPED_TRACE(name.size());
    const int result = writer.write(input, folder + "/" + name);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + name)) << result;
  }
  const std::string target = folder + "/altrui", link = folder + "/collegamento";
  WriteFile(target, "di un altro");
  ASSERT_EQ(chmod(target.c_str(), 06777), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const mode_t mask = umask(022);
  umask(mask);
  const int result = writer.write(input, link);
  struct stat written {}, kept {};
  ASSERT_EQ(lstat(link.c_str(), &written), 0);
  EXPECT_TRUE(S_ISREG(written.st_mode)) << result;
  EXPECT_EQ(written.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(stat(target.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 06777u);
  EXPECT_EQ(ReadFile(target), "di un altro");
  std::filesystem::remove_all(folder);
}

// The writers of the table below, in its order: each is a test of its own, so that they run side
// by side.
constexpr const char* WRITER_NAMES[] = {
    "signature", "signature of a large file", "detached signature", "signature in base64", "encryption",
    "encryption of a large file", "time-stamp token", "time-stamp token in an m7m", "time stamp on a signer",
    "parallel signer", "countersigner", "signer added to a detached signature", "signer added to a base64 envelope",
    "signer added to a PEM envelope", "opening", "decryption", "Entrust archive", "time-stamped data", "m7m archive",
};

class EveryWriterTest : public WriterTargetTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EveryWriterTest, RefusesItsInputAndAnythingButARegularFileAsOutput) {
  const std::string text = work + "/contratto.txt";
  // Several read blocks long, so that one pass over it can read two versions of it.
  std::string clauses;
  for (int clause = 1; clause <= 3000; ++clause)
    clauses += "Art. " + std::to_string(clause) + " - Il testo del contratto, che nessuna firma deve cancellare.\n";
  WriteFile(text, clauses);
  LoginAs("signer");
  const std::string signedFile = work + "/firmato.p7m", m7m = work + "/firmato.m7m";
  ASSERT_EQ(Create(text, signedFile, 0, nullptr, 1), 0);
  const std::string signedBase64 = work + "/firmato.b64", signedPem = work + "/firmato.pem";
  ASSERT_EQ(Create(text, signedBase64, 0, nullptr, 2), 0);
  ASSERT_EQ(Create(text, signedPem, 0, nullptr, 3), 0);
  // An envelope whose content is most of it, for the writers that add to an envelope and for an
  // opening. It is large, as are the encrypted file and the time-stamped data, so that a pass over
  // it takes several reads.
  const std::string largeSigned = work + "/grande.p7m";
  ASSERT_EQ(Create(document, largeSigned, 0, nullptr, 1), 0);
  ASSERT_EQ(Create(signedFile, m7m, 2, nullptr, 5), 0);
  const std::string detachedSignature = work + "/separata.p7s";
  ASSERT_EQ(Create(document, detachedSignature, 0, "detach", 1), 0);
  LoginAs("encrypt");
  const std::string encrypted = work + "/cifrato.p7m";
  ASSERT_EQ(Create(document, encrypted, 1, "ONLYME", 1), 0);
  const std::string entrust = work + "/archivio.ent", tsd = work + "/marcato.tsd";
  formattest::RunFixtureMaker("make_entrust.py", {"--out", entrust, "--content", text, "--mode", "signed",
                                                  "--signer-cert", SharedTestPki().CertPem("signer"), "--signer-key",
                                                  SharedTestPki().KeyPem("signer")});
  formattest::RunFixtureMaker("make_tsd.py",
                              {"--out", tsd, "--content", document, "--tsa-pki", SharedTestPki().Dir()});

  const auto create = [this](int op, const char* options, int format, int addsign = 0) -> Writer {
    return [=, this](const std::string& in, const std::string& out) {
      return Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(in.c_str(), out.c_str(), op, options, 0, addsign, 0, 0,
                                                                format, nullptr, 1);
    };
  };
  const Writer open = [this](const std::string& in, const std::string& out) { return Open(in, out); };
  const WriterRow writers[] = {
      {"signature", "signer", text, create(0, nullptr, 1), SignaturesVerify(false, text)},
      {"signature of a large file", "signer", document, create(0, nullptr, 1), SignaturesVerify(false, document)},
      {"detached signature", "signer", text, create(0, "detach", 1), DetachedSignaturesVerify(text)},
      {"signature in base64", "signer", document, create(0, nullptr, 2), SignaturesVerify(true, document)},
      {"encryption", "encrypt", text, create(1, "ONLYME", 1), DecryptsToAWholeVersion(text)},
      {"encryption of a large file", "encrypt", document, create(1, "ONLYME", 1), DecryptsToAWholeVersion(document)},
      {"time-stamp token", nullptr, document, create(2, nullptr, 1), TokenStampsItsContent(document)},
      {"time-stamp token in an m7m", nullptr, document, create(2, nullptr, 5), StampsItsContent(document)},
      {"time stamp on a signer", nullptr, largeSigned, create(0, nullptr, 1, 20), SignaturesVerify(false)},
      {"parallel signer", "signer", largeSigned, create(0, nullptr, 1, 1), SignaturesVerify(false)},
      {"countersigner", "signer", largeSigned, create(0, nullptr, 1, 10), SignaturesVerify(false)},
      // The content beside a detached signature is read as much as the signature itself.
      {"signer added to a detached signature", "signer", document,
       [&](const std::string& in, const std::string& out) {
         return Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(detachedSignature.c_str(), out.c_str(), 0,
                                                                   in.c_str(), 0, 1, 0, 0, 1, nullptr, 1);
       },
       DetachedSignaturesVerify(document)},
      // Each envelope in text is read in more passes than one in DER.
      {"signer added to a base64 envelope", "signer", signedBase64, create(0, nullptr, 1, 1), SignaturesVerify(false)},
      {"signer added to a PEM envelope", "signer", signedPem, create(0, nullptr, 1, 1), SignaturesVerify(false)},
      {"opening", "signer", largeSigned, open},
      {"decryption", "encrypt", encrypted, open},
      {"Entrust archive", "signer", entrust, open},
      {"time-stamped data", "signer", tsd, open},
      {"m7m archive", "signer", m7m, open},
  };
  lumadex::testsupport::WriterHook hook(Fn<lumadex::testsupport::WriterHook::Setter>("LumadexSetWriterHook"));
  lumadex::testsupport::InputReadHook reads(
      Fn<lumadex::testsupport::InputReadHook::Setter>("LumadexSetInputReadHook"));
  ASSERT_EQ(std::size(writers), std::size(WRITER_NAMES));
  for (size_t i = 0; i < std::size(writers); ++i) ASSERT_STREQ(writers[i].name, WRITER_NAMES[i]);
  const WriterRow& writer = writers[GetParam()];
  if (writer.login) LoginAs(writer.login);
  const std::string folder = work + "/" + writer.name;
  lumadex::testsupport::ExpectForbiddenOutputsRefused(writer.input, folder, 20101, writer.write);
  const std::string input = folder + "/" + std::filesystem::path(writer.input).filename().string();
  const std::pair<int, bool> switches[] = {{LUMADEX_WRITER_OPENS_FOLDER, false}, {LUMADEX_WRITER_REPLACES, true}};
  for (const auto& [point, written] : switches) {
    SCOPED_TRACE(point);
    lumadex::testsupport::ExpectSwitchedFolderChangesNothing(input, 20101, writer.write, hook, point, written);
  }
  ExpectInputChangesNeverWritten(writer, hook, reads);
  ExpectNamesToTheLimitAndLinksWritten(writer, input);
}

INSTANTIATE_TEST_SUITE_P(Writers, EveryWriterTest, ::testing::Range(size_t{0}, std::size(WRITER_NAMES)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           bool wordStarts = true;
                           for (const char* c = WRITER_NAMES[info.param]; *c; ++c) {
                             const auto letter = static_cast<unsigned char>(*c);
                             if (std::isalnum(letter)) name += wordStarts ? static_cast<char>(std::toupper(letter)) : *c;
                             wordStarts = !std::isalnum(letter);
                           }
                           return name;
                         });

TEST_F(WriterTargetTest, AFileSavedOverOrGrownWhileItIsSignedIsNotSigned) {
  lumadex::testsupport::WriterHook hook(Fn<lumadex::testsupport::WriterHook::Setter>("LumadexSetWriterHook"));
  // The file a person keeps editing (an editor saves by renaming a new file over it) is never
  // signed in its new version: the version read is no longer the document's, and its change time
  // says so (it lost its name), so the call fails and writes nothing.
  const std::string edited = work + "/salvato/contratto.txt";
  std::filesystem::create_directories(work + "/salvato");
  WriteFile(edited, "prima versione\n");
  LoginAs("signer");
  hook.At(LUMADEX_WRITER_OPENS_FOLDER, edited + ".p7m", [&] {
    WriteFile(edited + ".nuovo", "versione salvata dopo\n");
    std::filesystem::rename(edited + ".nuovo", edited);
  });
  EXPECT_EQ(Create(edited, edited + ".p7m", 0, nullptr, 1), 20107);
  hook.Cancel();
  EXPECT_FALSE(std::filesystem::exists(edited + ".p7m"));
  // One that grows while it is signed is not the file whose size the signature began with.
  hook.At(LUMADEX_WRITER_OPENS_FOLDER, edited + ".p7m", [&] { WriteFile(edited, "prima versione, e poi altro\n"); });
  EXPECT_EQ(Create(edited, edited + ".p7m", 0, nullptr, 1), 20100);
  hook.Cancel();
  EXPECT_FALSE(std::filesystem::exists(edited + ".p7m"));
}

// A file read into memory (a buffer form given a file) or only verified is held to one version of
// it as a file written from it is: rewritten with another version of the same size (another
// document, or another envelope as good as the first) at the middle byte of any pass, through a
// shared mapping whose pages were written already, which moves none of its times, the call answers
// 20107 and hands back no bytes, or answers and hands back what it does for one whole version.
TEST_F(WriterTargetTest, AFileReadIntoMemoryOrVerifiedIsHeldToOneVersion) {
  using lumadex::testsupport::HeldWriter;
  struct Answer {
    int result;
    std::optional<std::string> bytes;
  };
  // The bytes a buffer form hands back; released.
  const auto taken = [this](char* bytes, int length) {
    std::optional<std::string> copy;
    if (bytes) copy.emplace(bytes, static_cast<size_t>(length));
    Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(bytes);
    return copy;
  };
  const auto encrypt = [&](const std::string& in) {
    char* out = nullptr;
    int length = 0;
    const int result = Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(in.c_str(), -1, &out, &length, 1, "ONLYME",
                                                                            -1, 0, 0, 0, 0, 1, nullptr, 1);
    return Answer{result, taken(out, length)};
  };
  const auto open = [&](const std::string& in) {
    char* out = nullptr;
    int length = 0;
    const int result = Fn<decltype(&Pkcs7OpenBuffer)>("Pkcs7OpenBuffer")(in.c_str(), -1, &out, &length, 0, nullptr);
    return Answer{result, taken(out, length)};
  };
  const auto verify = [&](const std::string& in) {
    return Answer{Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(in.c_str(), nullptr, 0, nullptr), std::nullopt};
  };
  // An encryption, new each time, is compared by what it decrypts to.
  const auto decrypted = [&](const std::string& envelope) {
    const std::string file = work + "/busta.p7m", plain = work + "/busta.txt";
    WriteFile(file, envelope);
    EXPECT_EQ(Cms({"-decrypt", "-binary", "-inform", "DER", "-in", file, "-recip", SharedTestPki().CertPem("encrypt"),
                   "-inkey", SharedTestPki().KeyPem("encrypt"), "-out", plain}),
              0);
    return ReadFile(plain);
  };
  std::string flipped = content;
  for (char& byte : flipped) byte = static_cast<char>(~byte);
  const std::string otherDocument = work + "/altro.bin";
  WriteFile(otherDocument, flipped);
  const std::string signedFile = work + "/firmato.p7m", otherSigned = work + "/altro-firmato.p7m";
  const std::string encrypted = work + "/cifrato.p7m", otherEncrypted = work + "/altro-cifrato.p7m";
  LoginAs("signer");
  ASSERT_EQ(Create(document, signedFile, 0, nullptr, 1), 0);
  ASSERT_EQ(Create(otherDocument, otherSigned, 0, nullptr, 1), 0);
  LoginAs("encrypt");
  ASSERT_EQ(Create(document, encrypted, 1, "ONLYME", 1), 0);
  ASSERT_EQ(Create(otherDocument, otherEncrypted, 1, "ONLYME", 1), 0);
  const struct {
    const char* name;
    std::string source, other;  // two versions of the input, of the same size
    std::function<Answer(const std::string& in)> call;
    std::function<std::string(const std::string& bytes)> comparable = [](const std::string& bytes) { return bytes; };
  } roads[] = {
      {"encrypted into memory", document, otherDocument, encrypt, decrypted},
      {"decrypted into memory", encrypted, otherEncrypted, open},
      {"opened into memory", signedFile, otherSigned, open},
      {"verified", signedFile, otherSigned, verify},
  };
  lumadex::testsupport::InputReadHook reads(
      Fn<lumadex::testsupport::InputReadHook::Setter>("LumadexSetInputReadHook"));
  const std::string folder = work + "/in-memoria";
  for (const auto& road : roads) {
    const std::string other = ReadFile(road.other);
    ASSERT_EQ(other.size(), std::filesystem::file_size(road.source)) << road.name;
    const std::vector<Answer> versions = {road.call(road.source), road.call(road.other)};
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string input = folder + "/" + std::filesystem::path(road.source).filename().string();
    std::filesystem::copy_file(road.source, input);
    // The passes of the call that read the middle byte.
    const int64_t middle = static_cast<int64_t>(other.size() / 2);
    reads.At(input, middle, nullptr, INT_MAX);
    road.call(input);
    const int passes = reads.TimesRead();
    reads.Cancel();
    EXPECT_GT(passes, 0) << road.name;
    for (int pass = 1; pass <= passes; ++pass) {
      SCOPED_TRACE(std::string(road.name) + ", pass " + std::to_string(pass));
      std::filesystem::copy_file(road.source, input, std::filesystem::copy_options::overwrite_existing);
      std::optional<HeldWriter> writer;
      writer.emplace(input, HeldWriter::Through::MAPPING);
      ASSERT_EQ(writer->Error(), "");
      reads.At(input, middle, [&] { EXPECT_TRUE(writer->Write(0, other)); }, pass);
      const Answer answer = road.call(input);
      EXPECT_TRUE(reads.Ran());
      reads.Cancel();
      writer.reset();
      if (answer.result == 20107) {
        EXPECT_FALSE(answer.bytes.has_value());
        continue;
      }
      const bool asAVersion = std::any_of(versions.begin(), versions.end(), [&](const Answer& version) {
        return version.result == answer.result && version.bytes.has_value() == answer.bytes.has_value() &&
               (!answer.bytes || road.comparable(*version.bytes) == road.comparable(*answer.bytes));
      });
      EXPECT_TRUE(asAVersion) << answer.result << (answer.bytes ? " with bytes" : "") << " is no version's answer";
    }
  }
  std::filesystem::remove_all(folder);
}

// A program that opens the file for writing while it is signed waits for no more than the read
// under way, at any pass over the file: the signature fails, the program goes on to write, and no
// signal reaches the signing program, whatever it does with SIGIO. On a file system that records
// no time for writes through a shared mapping (tmpfs), nothing but the opening shows them.
TEST_F(WriterTargetTest, AWriterThatOpensTheFileWhileItIsSignedFailsTheSignature) {
  struct statfs shm {};
  if (statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::string made = "/dev/shm/lumadex-scrittore.XXXXXX";
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string folder = made, input = folder + "/contratto.bin", out = input + ".p7m";
  LoginAs("signer");
  std::string flipped = content;
  for (char& byte : flipped) byte = static_cast<char>(~byte);
  static std::atomic<int> signalled{0};
  const struct {
    const char* name;
    void (*handler)(int);
  } dispositions[] = {
      {"SIGIO at its default", SIG_DFL},
      {"SIGIO handled", [](int) { ++signalled; }},
      {"SIGIO ignored", SIG_IGN},
  };
  const struct {
    const char* name;
    int format;
    int pass;  // the pass over the file at which the writer opens it
  } roads[] = {{"in DER, at its one pass", 1, 1}, {"in base64, at its second pass", 2, 2}};
  for (const auto& disposition : dispositions) {
    struct sigaction action {};
    action.sa_handler = disposition.handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGIO, &action, nullptr), 0);
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(disposition.name) + ", " + road.name);
      WriteFile(input, content);
      signalled = 0;
      // Through a mapping of its own, whose writes move none of the file's times.
      std::optional<lumadex::testsupport::OpeningWriter> writer;
      lumadex::testsupport::InputReadHook reads(
          Fn<lumadex::testsupport::InputReadHook::Setter>("LumadexSetInputReadHook"));
      reads.At(
          input, static_cast<int64_t>(content.size() / 2),
          [&] { writer.emplace(input, flipped, lumadex::testsupport::HeldWriter::Through::MAPPING); }, road.pass);
      const int result = Create(input, out, 0, nullptr, road.format);
      ASSERT_TRUE(writer.has_value());
      EXPECT_TRUE(writer->Finish());
      EXPECT_TRUE(writer->Waited()) << "no lease on the file";
      EXPECT_EQ(result, 20107);
      EXPECT_FALSE(std::filesystem::exists(out));
      EXPECT_EQ(ReadFile(input), flipped);
      EXPECT_EQ(signalled, 0);
    }
  }
  signal(SIGIO, SIG_DFL);
  std::filesystem::remove_all(folder);
}

// Inputs that are no regular file, also through a link, and the kernel's files that only say they
// are one, are refused at once by every road, also as the data of a detached signature that is
// opened or given a further signer; and paths spelled in other ways are the same file: a code,
// never a wait, nothing replaced.
TEST_F(WriterTargetTest, InputsThatAreNoRegularFileOrOddlySpelledGiveACodeAtOnce) {
  LoginAs("signer");
  const std::string text = work + "/contratto.txt", detachedSignature = work + "/separata.p7s";
  WriteFile(text, "Il testo del contratto.\n");
  ASSERT_EQ(Create(text, detachedSignature, 0, "detach", 1), 0);
  const std::string folder = work + "/speciali";
  std::filesystem::create_directories(folder);
  std::string skipped;
  std::vector<lumadex::testsupport::NamedPath> specials = lumadex::testsupport::SpecialFiles(folder, &skipped);
  if (!skipped.empty()) std::cout << "[ skipped ] " << skipped << std::endl;
  std::vector<std::string> fifos;
  for (const auto& special : std::vector(specials)) {
    if (special.what == std::string("a FIFO")) fifos.push_back(special.path);
    const std::string link = special.path + "-link";
    ASSERT_EQ(symlink(special.path.c_str(), link.c_str()), 0);
    specials.push_back({"a link to " + special.what, link});
  }
  std::string unmounted;
  for (auto& kernelFile : lumadex::testsupport::KernelFiles(&unmounted)) specials.push_back(std::move(kernelFile));
  if (!unmounted.empty()) std::cout << "[ skipped ] " << unmounted << std::endl;
  // The test's own standard input, unless it was given a file.
  if (!std::filesystem::is_regular_file("/dev/stdin")) specials.push_back({"the standard input", "/dev/stdin"});
  const struct {
    const char* name;
    int op;
    const char* options;
  } roads[] = {{"signature", 0, nullptr}, {"encryption", 1, "ONLYME"}, {"time-stamp token", 2, nullptr}};
  const lumadex::testsupport::FolderState before(folder);
  const std::string out = work + "/uscita.p7m";
  for (const auto& special : specials) {
    SCOPED_TRACE(special.what);
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name);
      int result = -1;
      EXPECT_TRUE(lumadex::testsupport::ReturnsWithoutWaiting(
          [&] { result = Create(special.path, out, road.op, road.options, 1); }, fifos));
      EXPECT_EQ(result, 20100);
    }
    int result = -1;
    EXPECT_TRUE(lumadex::testsupport::ReturnsWithoutWaiting([&] { result = Open(special.path, out); }, fifos));
    EXPECT_EQ(result, 20100);
    int encoding = 0, type = 0, detached = 0;
    EXPECT_TRUE(lumadex::testsupport::ReturnsWithoutWaiting(
        [&] {
          result = Fn<decltype(&GetFileTypeP7)>("GetFileTypeP7")(special.path.c_str(), -1, &encoding, &type, &detached);
        },
        fifos));
    EXPECT_EQ(result, 20100) << "as the file whose type is asked";
    EXPECT_TRUE(
        lumadex::testsupport::ReturnsWithoutWaiting([&] { result = Open(detachedSignature, special.path); }, fifos));
    EXPECT_EQ(result, 20100) << "as the data of a detached signature";
    EXPECT_TRUE(lumadex::testsupport::ReturnsWithoutWaiting(
        [&] {
          result = Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(detachedSignature.c_str(), out.c_str(), 0,
                                                                     special.path.c_str(), 0, 1, 0, 0, 1, nullptr, 1);
        },
        fifos));
    EXPECT_EQ(result, 20100) << "as the data of a detached signature given a further signer";
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  EXPECT_EQ(before.Changes(), "");

  // The document named through "./", "//", ".." and links to links is the document.
  const std::string document = work + "/spelling/documento.txt";
  std::filesystem::create_directories(work + "/spelling");
  WriteFile(document, "Testo");
  std::vector<lumadex::testsupport::NamedPath> aliases = lumadex::testsupport::InputAliases(document);
  const lumadex::testsupport::FolderState spelled(work + "/spelling");
  for (const auto& alias : aliases) {
    SCOPED_TRACE(alias.what);
    // A file named as a folder ("documento.txt/") is no document at all: the signature's own code.
    if (alias.path.back() == '/') {
      EXPECT_NE(Create(alias.path, document, 0, nullptr, 1), 0);
      continue;
    }
    EXPECT_EQ(Create(alias.path, document, 0, nullptr, 1), 20101);
    EXPECT_EQ(Create(alias.path, work + "/spelling/uscita.p7m", 0, nullptr, 1), 0);
    std::filesystem::remove(work + "/spelling/uscita.p7m");
  }
  EXPECT_EQ(spelled.Changes(), "");
}

// A file system of its own at folder, of size bytes at most, unmounted when done.
class OwnFileSystem {
 public:
  OwnFileSystem(std::string folder, const std::string& size) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    if (mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
      error_ = std::string("mount: ") + strerror(errno);
  }
  ~OwnFileSystem() {
    if (error_.empty()) umount2(folder_.c_str(), MNT_DETACH);
  }
  // Empty when mounted.
  const std::string& Error() const { return error_; }
  bool MakeReadOnly() { return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::string folder_;
  std::string error_;
};

// Paths that name no file and folders that take none: a code at once, the file at the output
// never replaced, and nothing left behind in any folder.
TEST_F(WriterTargetTest, PathsAndFoldersThatTakeNoFileGiveACodeAndLeaveNothing) {
  LoginAs("signer");
  const std::string signedFile = work + "/firmato.p7m";
  ASSERT_EQ(Create(document, signedFile, 0, nullptr, 1), 0);
  lumadex::testsupport::WriterHook hook(Fn<lumadex::testsupport::WriterHook::Setter>("LumadexSetWriterHook"));
  const std::string gone = dir / "sparita";  // removed by the writer's hook before its rename
  const struct {
    const char* name;
    std::string in, out;
    int result;
  } rows[] = {
      {"input ..", "..", work + "/uscita.p7m", 20100},
      {"input ../..", "../..", work + "/uscita.p7m", 20100},
      {"output ..", document, "..", 20101},
      {"output ../../", document, "../../", 20101},
      {"output in ..", document, work + "/..", 20101},
      {"empty input", "", work + "/uscita.p7m", 1},  // no file at all: the signature's own code
      {"empty output", document, "", 20101},
      {"output's folder removed while it is written", document, gone + "/uscita.p7m", 20101},
      {"opened into a folder removed while it is written", signedFile, gone + "/aperto.bin", 20101},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::create_directories(gone);
    hook.At(LUMADEX_WRITER_REPLACES, row.out, [&] { std::filesystem::remove_all(gone); });
    const lumadex::testsupport::FolderState before(work);
    const int result = row.in == signedFile ? Open(row.in, row.out) : Create(row.in, row.out, 0, nullptr, 1);
    hook.Cancel();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(before.Changes(), "");
    EXPECT_EQ(std::filesystem::exists(gone), row.out.rfind(gone, 0) != 0) << "the hook removed the folder";
    std::filesystem::remove_all(gone);
  }

  // A folder that takes no file, read-only or full: whatever is at the output stays.
  const std::string kept = "la firma di ieri";
  {
    const std::string readOnly = dir / "sola-lettura";
    std::filesystem::create_directories(readOnly);
    // Permissions bind everybody but root, for whom the folder is a file system mounted read-only.
    std::optional<OwnFileSystem> volume;
    if (geteuid() == 0) {
      volume.emplace(readOnly, "4m");
      if (!volume->Error().empty()) GTEST_SKIP() << volume->Error();
    }
    WriteFile(readOnly + "/uscita.p7m", kept);
    ASSERT_TRUE(volume ? volume->MakeReadOnly() : chmod(readOnly.c_str(), 0555) == 0);
    EXPECT_EQ(Create(document, readOnly + "/uscita.p7m", 0, nullptr, 1), 20101);
    EXPECT_EQ(Open(signedFile, readOnly + "/uscita.p7m"), 20101);
    EXPECT_EQ(ReadFile(readOnly + "/uscita.p7m"), kept);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(readOnly), {}), 1);
    chmod(readOnly.c_str(), 0700);
  }
  const std::string full = dir / "piena";
  OwnFileSystem volume(full, "1m");
  if (!volume.Error().empty()) GTEST_SKIP() << volume.Error();
  WriteFile(full + "/uscita.p7m", kept);
  const std::string filler = full + "/riempitivo";
  const struct {
    const char* name;
    std::function<int()> write;
    bool filled;  // the disk is full before the call, for an output too small to fill it
  } writers[] = {
      {"signature", [&] { return Create(document, full + "/uscita.p7m", 0, nullptr, 1); }, false},
      {"detached signature", [&] { return Create(document, full + "/uscita.p7m", 0, "detach", 1); }, true},
      {"opening", [&] { return Open(signedFile, full + "/uscita.p7m"); }, false},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    if (writer.filled) {
      FILE* f = fopen(filler.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::string block(4096, 'x');
      while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
      }
      fclose(f);
    }
    const int result = writer.write();
    std::filesystem::remove(filler);
    EXPECT_EQ(result, 20106);
    EXPECT_EQ(ReadFile(full + "/uscita.p7m"), kept);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(full)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"uscita.p7m"});
  }
}

// What openssl's own reader finds under the signatures of a signed file in DER, PEM or base64
// lines (format as the library's), through the S/MIME attachment when there is one; nullopt when
// it cannot read the file or a signature fails.
std::optional<std::string> OpensslSignedContent(const std::string& path, int format, bool smime) {
  const std::string bytes = ReadFile(path);
  std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  CMS_ContentInfo* cms = nullptr;
  if (format == 3) {
    cms = PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr);
  } else if (format == 2) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO_push(b64, in.get());
    cms = d2i_CMS_bio(b64, nullptr);
    BIO_pop(b64);
    BIO_free(b64);
  } else {
    cms = d2i_CMS_bio(in.get(), nullptr);
  }
  std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), BIO_free);
  const bool verified = cms && CMS_verify(cms, nullptr, nullptr, nullptr, out.get(),
                                          CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  CMS_ContentInfo_free(cms);
  if (!verified) return std::nullopt;
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  std::string content(data, static_cast<size_t>(length));
  if (!smime) return content;
  // The attachment: its headers, a blank line, the content in base64.
  const size_t body = content.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  std::string decoded(content.size(), '\0');
  EVP_ENCODE_CTX* decoder = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(decoder);
  int n = 0, last = 0;
  const bool read =
      EVP_DecodeUpdate(decoder, reinterpret_cast<unsigned char*>(decoded.data()), &n,
                       reinterpret_cast<const unsigned char*>(content.data()) + body + 4,
                       static_cast<int>(content.size() - body - 4)) >= 0 &&
      EVP_DecodeFinal(decoder, reinterpret_cast<unsigned char*>(decoded.data()) + n, &last) == 1;
  EVP_ENCODE_CTX_free(decoder);
  if (!read) return std::nullopt;
  decoded.resize(static_cast<size_t>(n + last));
  return decoded;
}

// Every signature answered 0 opens again to its content, through the library and through openssl:
// contents of every length to past a thousand bytes and around the blocks that the writers and
// readers work in, with and without an S/MIME attachment, and with a time stamp on the signer for
// a few of them; a test for each format (DER, base64, PEM), so that they run side by side. The
// library opens each from memory, and those few from the file too. In the sanitizer build, where
// each call costs tens of times more, the lengths are those around each boundary that a byte more
// or less moves: every remainder of a base64 line (48 bytes, in groups of 3), the forms of a DER
// length (from 128 and from 256 bytes), and the blocks; openssl's reading, which the sanitizers do
// not watch, is checked in the ordinary build.
class EverySignatureTest : public WriterTargetTest, public ::testing::WithParamInterface<int> {};

TEST_P(EverySignatureTest, AnsweredZeroOpensAgainToItsContent) {
  using lumadex::testsupport::SANITIZED_BUILD;
  const int format = GetParam();
  LoginAs("signer");
  const std::set<size_t> stamped = {0, 1, 2, 3, 47, 48, 49, 1000, 1001, 1002};
  std::set<size_t> lengths = stamped;
  for (size_t length = 0; length <= (SANITIZED_BUILD ? 49 : 1100); ++length) lengths.insert(length);
  for (size_t boundary : {128u, 256u, 48u << 10, 64u << 10, 256u << 10, 1u << 20})
    for (size_t length : {boundary - 1, boundary, boundary + 1}) lengths.insert(length);
  // Thousands of files written and stored: in memory where the machine has a place for that, as
  // the disk would only make them wait for it.
  const bool inMemory = access("/dev/shm", W_OK) == 0;
  const TempDir memory(inMemory ? "/dev/shm" : work);
  const std::string input = memory / "contenuto.bin", out = memory / "firmato.p7m", opened = memory / "aperto.bin";
  std::vector<std::string> failed;
  int outputs = 0;
  for (size_t length : lengths) {
    WriteFile(input, content.substr(0, length));
    for (int ts : {0, 1}) {
      if (ts && !stamped.count(length)) continue;
      for (int smime : {0, 1}) {
        const std::string row =
            std::to_string(length) + " bytes" + (smime ? ", S/MIME" : "") + (ts ? ", time stamp" : "");
        const int created = Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(input.c_str(), out.c_str(), 0, nullptr,
                                                                               ts, 0, 0, smime, format, nullptr, 1);
        if (created != 0) {
          failed.push_back(row + ": created with " + std::to_string(created));
          continue;
        }
        ++outputs;
        const std::string bytes = ReadFile(out);
        char* found = nullptr;
        int foundLength = 0;
        int result = Fn<decltype(&Pkcs7OpenBuffer)>("Pkcs7OpenBuffer")(bytes.data(), static_cast<int>(bytes.size()),
                                                                       &found, &foundLength, 0, nullptr);
        const bool same = (result == 0 || result == 20127) &&
                          std::string(found ? found : "", static_cast<size_t>(foundLength)) == content.substr(0, length);
        Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(found);
        if (!same) failed.push_back(row + ": the library opens it from memory with " + std::to_string(result));
        if (stamped.count(length)) {
          result = Open(out, opened);
          if ((result != 0 && result != 20127) || ReadFile(opened) != content.substr(0, length))
            failed.push_back(row + ": the library opens the file with " + std::to_string(result));
        }
        if (!SANITIZED_BUILD && OpensslSignedContent(out, format, smime) != content.substr(0, length))
          failed.push_back(row + ": openssl does not read it to its content");
        std::filesystem::remove(opened);
      }
    }
  }
  EXPECT_EQ(outputs, static_cast<int>(lengths.size() + stamped.size()) * 2);
  EXPECT_TRUE(failed.empty()) << failed.size() << " outputs, the first: " << (failed.empty() ? "" : failed[0])
                              << (failed.size() > 1 ? "; " + failed[1] : "");
  for (const auto& entry : std::filesystem::directory_iterator(memory.path))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(InEachFormat, EverySignatureTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "Der" : info.param == 2 ? "Base64" : "Pem");
                         });

// A time-stamp token of a file, bare or in an m7m, stamps the file as the request opened it,
// whatever the engine meets at the file's name: swapped for a FIFO or a link to /dev/zero before the
// engine reads it, the call returns at once with the file as it was; edited in place while the
// engine reads it, by a program that has it open, the token stamps one whole version of it, or the
// call answers 20107 and writes nothing.
TEST_F(WriterTargetTest, TimeStampsOfAFileStampItAsTheRequestOpenedIt) {
  auto* tss = library.PluginScript<TestTssScript>("TestTssEngine.so", TEST_TSS_SCRIPT_EXPORT);
  const std::string folder = work + "/marcato", input = folder + "/video.bin", aside = folder + "/altro";
  std::string edited = content;
  for (char& c : edited) c = static_cast<char>(c ^ 0x5a);
  // One that opened it only then would wait until the library let go of it.
  std::optional<lumadex::testsupport::HeldWriter> writer;
  const struct {
    const char* name;
    long long at;  // bytes the engine has read when the file changes
    std::function<void()> change;
    bool held = false;  // the file held open for writing since before the call
  } changes[] = {
      {"swapped for a FIFO", 0,
       [&] {
         ASSERT_EQ(mkfifo(aside.c_str(), 0600), 0);
         std::filesystem::rename(aside, input);
       }},
      {"swapped for a link to /dev/zero", 0,
       [&] {
         std::filesystem::create_symlink("/dev/zero", aside);
         std::filesystem::rename(aside, input);
       }},
      {"edited in place", 64 << 10, [&] { ASSERT_TRUE(writer && writer->Write(0, edited)); }, true},
  };
  const struct {
    const char* name;
    int format;
  } roads[] = {{"time-stamp token", 1}, {"m7m", 5}};
  for (const auto& road : roads) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(road.name) + ", " + change.name);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      WriteFile(input, content);
      if (change.held) writer.emplace(input, lumadex::testsupport::HeldWriter::Through::FILE);
      const std::string out = folder + "/marca";
      tss->whileReadingAt = change.at;
      tss->whileReading = change.change;
      int result = -1;
      EXPECT_TRUE(lumadex::testsupport::ReturnsWithoutWaiting(
          [&] { result = Create(input, out, 2, nullptr, road.format); }, {input}));
      tss->whileReading = nullptr;
      writer.reset();
      if (result != 0) {
        EXPECT_EQ(result, 20107);
        EXPECT_FALSE(std::filesystem::exists(out));
      } else if (road.format == 5) {
        const std::optional<std::string> stamped = StampedContent(out);
        EXPECT_TRUE(stamped == content || stamped == edited) << "the time stamp is of no version of the file";
      } else {
        const std::optional<std::string> digest = TokenDigest(ReadFile(out));
        ASSERT_TRUE(digest.has_value());
        EXPECT_TRUE(digest == Sha256(content) || digest == Sha256(edited)) << "the token is of no version of the file";
      }
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
}

// An m7m's boundary is none of its content's: a file that holds the boundary that m7m messages
// have had (also across two of the blocks a file is read in), from a file or a buffer, and an m7m
// time-stamped again into an m7m (whose opening gives the inner m7m, a level it does not descend
// into), open again to the content they stamp.
TEST_F(WriterTargetTest, M7mOfContentHoldingItsBoundaryOpensAgain) {
  const std::string text = "Prima riga\r\n--" M7M_BOUNDARY "\r\nUna riga che un m7m usava come confine.\r\n";
  const std::string holding = work + "/confine.txt", across = work + "/confine-lungo.txt";
  const std::string m7m = work + "/confine.m7m", again = work + "/confine.m7m.m7m";
  WriteFile(holding, text);
  WriteFile(across, std::string((1 << 20) - 30, '.') + text);
  const auto fromBuffer = [&](const std::string& out) {
    char* path = const_cast<char*>(out.c_str());
    int toFile = -1;
    return Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(text.data(), static_cast<int>(text.size()), &path,
                                                                 &toFile, 2, nullptr, 0, 0, 0, 0, 0, 5, nullptr, 1);
  };
  const struct {
    const char* name;
    std::string input;  // none: the text from a buffer
    std::string out;
  } rows[] = {
      {"a file holding the boundary", holding, m7m},
      {"a file holding the boundary across two blocks", across, work + "/lungo.m7m"},
      {"a buffer holding the boundary", "", m7m},
      {"an m7m", m7m, again},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stamped = row.input.empty() ? text : ReadFile(row.input);
    ASSERT_EQ(row.input.empty() ? fromBuffer(row.out) : Create(row.input, row.out, 2, nullptr, 5), 0);
    const std::string opened = work + "/aperto.txt";
    const int result = Open(row.out, opened);
    EXPECT_TRUE(result == 0 || result == 20127) << result;
    EXPECT_TRUE(ReadFile(opened) == stamped);
    std::filesystem::remove(opened);
  }
}

// Beyond 2 GiB and 32-bit lengths; minutes and several GiB of disk, so outside the default run
// (LUMADEX_LARGE_FILES set: the "large" configuration of CTest does that). openssl reads no
// envelope beyond about 1.5 GiB whole (asn1_d2i_read_bio stops at its buffer limit), so it
// checks the library's signature with the envelope's content given beside its frame.
TEST_F(FileRoadTest, ThreeGibibyteFilesRoundTrip) {
  if (!getenv("LUMADEX_LARGE_FILES")) GTEST_SKIP() << "LUMADEX_LARGE_FILES not set";
  LoginAs("signer");
  const std::string big = work + "/grande.bin";
  {
    // The random content repeated: every block of the file differs from its neighbours' place.
    FILE* f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3 * 1024 / 3; ++i) fwrite(content.data(), 1, content.size(), f);
    ASSERT_EQ(fclose(f), 0);
  }
  ASSERT_GT(std::filesystem::file_size(big), uintmax_t{3} << 30);
  auto same = [&big](const std::string& path) {
    int status = -1;
    RunTool({"cmp", "-s", big, path}, &status);
    return status == 0;
  };

  const std::string mine = work + "/grande.p7m", frame = work + "/cornice.p7m";
  ASSERT_EQ(Create(big, mine, 0, nullptr, 1), 0);
  int64_t contentLength = 0;
  PKCS7* detached = ReadSignedFileFrame(mine.c_str(), &contentLength);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(contentLength, static_cast<int64_t>(std::filesystem::file_size(big)));
  WriteFile(frame, Der(detached));
  PKCS7_free(detached);
  EXPECT_EQ(Cms({"-verify", "-binary", "-inform", "DER", "-in", frame, "-content", big, "-CAfile",
                 SharedTestPki().CertPem("ca"), "-out", "/dev/null"}),
            0);
  const std::string opened = work + "/aperto.bin";
  EXPECT_EQ(Open(mine, opened), 20127);
  EXPECT_TRUE(same(opened));
  std::filesystem::remove(mine);
  std::filesystem::remove(opened);

  const std::string theirs = work + "/grande-openssl.p7m";
  ASSERT_EQ(Cms({"-sign", "-stream", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER", "-in", big, "-out",
                 theirs, "-signer", SharedTestPki().CertPem("signer"), "-inkey", SharedTestPki().KeyPem("signer")}),
            0);
  EXPECT_EQ(Open(theirs, opened), 20127);
  EXPECT_TRUE(same(opened));
}

}  // namespace
