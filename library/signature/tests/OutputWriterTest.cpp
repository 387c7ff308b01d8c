// Output writing: every format to a file and to a buffer, read back by input loading, and the
// rules that keep a failed write from damaging anything.
#include "library/signature/OutputWriter.h"

#include <gtest/gtest.h>
#include <openssl/ts.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "library/signature/InputLoader.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/TempDir.h"

namespace {

struct P7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
using P7 = std::unique_ptr<PKCS7, P7Free>;

P7 BareData(const std::string& bytes) {
  P7 p7(PKCS7_new());
  PKCS7_set_type(p7.get(), NID_pkcs7_data);
  ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
  return p7;
}

class OutputWriterTest : public ::testing::Test {
 protected:
  TempDir dir;
  P7 signedEnvelope{Fixtures().Envelope("attached.der")};
  std::string signedDer = Fixtures().Read("attached.der");

  int ToFile(const std::string& path, PKCS7* p7, int format, const std::string& input = "") {
    char* out = const_cast<char*>(path.c_str());
    int len = OUTPUT_TO_FILE;
    return WritePkcs7Output(&out, &len, p7, format, input.c_str(), input.empty() ? 0 : -1, {});
  }

  // The loader's view of a file or buffer: encoding and kind, or the failure.
  std::pair<int, int> Reload(const std::string& pathOrBytes, bool isBuffer) {
    int encoding = 0, kind = 0;
    int r = LoadPkcs7Input(pathOrBytes.data(), isBuffer ? static_cast<int64_t>(pathOrBytes.size()) : -1, nullptr,
                           nullptr, nullptr, &encoding, &kind, nullptr);
    return r == 0 ? std::make_pair(encoding, kind) : std::make_pair(-r, 0);
  }
};

TEST_F(OutputWriterTest, FileFormatsRoundTripThroughInputLoading) {
  ASSERT_TRUE(signedEnvelope);
  const std::string path = dir / "out.p7m";

  ASSERT_EQ(ToFile(path, signedEnvelope.get(), OUTPUT_FORMAT_DER), 0);
  EXPECT_EQ(ReadFile(path), signedDer);
  EXPECT_EQ(Reload(path, false), std::make_pair(1, 1));

  // Base64: lines of 64 characters, every one ended by a line feed, the last one too.
  ASSERT_EQ(ToFile(path, signedEnvelope.get(), OUTPUT_FORMAT_BASE64), 0);
  EXPECT_EQ(ReadFile(path), Base64(signedDer, true));
  EXPECT_EQ(Reload(path, false), std::make_pair(2, 1));

  ASSERT_EQ(ToFile(path, signedEnvelope.get(), OUTPUT_FORMAT_PEM), 0);
  const std::string pem = ReadFile(path);
  EXPECT_EQ(pem, "-----BEGIN PKCS7-----\n" + Base64(signedDer, true) + "-----END PKCS7-----\n");
  EXPECT_EQ(Reload(path, false), std::make_pair(3, 1));
}

// A signed envelope's DER goes out around its content instead of through one encoding of the
// whole: the bytes must be i2d's whatever the length forms of the content and its enclosures.
TEST_F(OutputWriterTest, SignedDerIsTheEncodingForEveryContentLength) {
  ASSERT_TRUE(signedEnvelope);
  const std::string path = dir / "out.p7m";
  for (size_t length : {1u, 90u, 127u, 128u, 200u, 255u, 256u, 65000u, 65535u, 65536u, 70000u, 16777300u}) {
    SCOPED_TRACE(length);
    const std::string content(length, 'x');
    ASN1_OCTET_STRING_set(signedEnvelope->d.sign->contents->d.data,
                          reinterpret_cast<const unsigned char*>(content.data()), static_cast<int>(length));
    unsigned char* der = nullptr;
    const int derLength = i2d_PKCS7(signedEnvelope.get(), &der);
    ASSERT_GT(derLength, 0);
    const std::string expected(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
    OPENSSL_free(der);
    ASSERT_EQ(ToFile(path, signedEnvelope.get(), OUTPUT_FORMAT_DER), 0);
    EXPECT_TRUE(ReadFile(path) == expected);
  }
}

TEST_F(OutputWriterTest, M7mCarriesTheInputAndTheTokenInItsReply) {
  P7 token(Fixtures().Envelope("token.der"));
  ASSERT_TRUE(token);
  const std::string input = dir / "documento.p7m";
  const std::string path = dir / "documento.m7m";
  const std::string stamped = Fixtures().Read("attached.der");  // what the token stamps
  WriteFile(input, stamped);

  ASSERT_EQ(ToFile(path, token.get(), OUTPUT_FORMAT_M7M, input), 0);
  const std::string message = ReadFile(path);
  EXPECT_EQ(message.rfind("Mime-Version: 1.0\r\n", 0), 0u);
  // Part 1 is the input, byte for byte, between its header block and the next delimiter.
  EXPECT_NE(message.find(std::string("\r\n\r\n") + stamped + "\r\n--" M7M_BOUNDARY "\r\n"), std::string::npos);
  EXPECT_EQ(message.substr(message.size() - 6 - strlen(M7M_BOUNDARY)), "--" M7M_BOUNDARY "--\r\n");

  unsigned char* data = nullptr;
  int64_t dataLen = 0;
  PKCS7* found = nullptr;
  int encoding = 0, kind = 0;
  ASSERT_EQ(LoadPkcs7Input(path.c_str(), -1, &data, &dataLen, &found, &encoding, &kind, nullptr), 0);
  EXPECT_EQ(encoding, 5);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), dataLen), stamped);
  EXPECT_EQ(Der(found), Der(token.get()));
  delete[] data;
  PKCS7_free(found);

  // A file that holds other bytes than the token stamps makes no message.
  WriteFile(input, EnvelopeFixtures::CONTENT);
  EXPECT_EQ(ToFile(path, token.get(), OUTPUT_FORMAT_M7M, input), 20106);
  EXPECT_EQ(ReadFile(path), message);
}

TEST_F(OutputWriterTest, BufferFormats) {
  char* out = nullptr;
  int len = 0;
  ASSERT_EQ(WritePkcs7Output(&out, &len, signedEnvelope.get(), OUTPUT_FORMAT_DER, nullptr, 0, {}), 0);
  EXPECT_EQ(std::string(out, len), signedDer);
  delete[] out;

  // Base64 in a buffer: one line, padded, no line break anywhere.
  out = nullptr;
  ASSERT_EQ(WritePkcs7Output(&out, &len, signedEnvelope.get(), OUTPUT_FORMAT_BASE64, nullptr, 0, {}), 0);
  const std::string text(out, len);
  delete[] out;
  EXPECT_EQ(text, Base64(signedDer, false));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(Reload(text, true), std::make_pair(2, 1));

  // A caller without an output pointer learns the length alone.
  len = 0;
  EXPECT_EQ(WritePkcs7Output(nullptr, &len, signedEnvelope.get(), OUTPUT_FORMAT_DER, nullptr, 0, {}), 0);
  EXPECT_EQ(len, static_cast<int>(signedDer.size()));

  for (int format : {OUTPUT_FORMAT_PEM, OUTPUT_FORMAT_NONE, OUTPUT_FORMAT_M7M, 0, 6}) {
    SCOPED_TRACE(format);
    out = nullptr;
    len = 0;
    EXPECT_EQ(WritePkcs7Output(&out, &len, signedEnvelope.get(), format, nullptr, 0, {}), 20200);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(WritePkcs7Output(&out, nullptr, signedEnvelope.get(), OUTPUT_FORMAT_DER, nullptr, 0, {}), 20101);
}

TEST_F(OutputWriterTest, BareDataIsWrittenAsItsBytes) {
  P7 data = BareData("dati in chiaro");
  const std::string path = dir / "dati";
  ASSERT_EQ(ToFile(path, data.get(), OUTPUT_FORMAT_DER), 0);
  EXPECT_EQ(ReadFile(path), "dati in chiaro");
  ASSERT_EQ(ToFile(path, data.get(), OUTPUT_FORMAT_BASE64), 0);
  EXPECT_EQ(ReadFile(path), Base64("dati in chiaro", true));
  for (int format : {OUTPUT_FORMAT_PEM, OUTPUT_FORMAT_NONE}) EXPECT_EQ(ToFile(path, data.get(), format), 20200);

  char* out = nullptr;
  int len = 0;
  ASSERT_EQ(WritePkcs7Output(&out, &len, data.get(), OUTPUT_FORMAT_DER, nullptr, 0, {}), 0);
  EXPECT_EQ(std::string(out, len), "dati in chiaro");
  delete[] out;

  // An empty buffer is no output.
  P7 empty = BareData("");
  out = nullptr;
  EXPECT_EQ(WritePkcs7Output(&out, &len, empty.get(), OUTPUT_FORMAT_BASE64, nullptr, 0, {}), 20106);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ToFile(path + ".vuoto", empty.get(), OUTPUT_FORMAT_DER), 20106);
}

// A failed write leaves no file behind and never touches an existing one.
TEST_F(OutputWriterTest, OpenedContentIsNoMoreReadableThanTheUmaskAllows) {
  P7 data = BareData("dati in chiaro");
  const mode_t old = umask(077);
  const std::string path = dir / "aperto.txt";
  ASSERT_EQ(ToFile(path, data.get(), OUTPUT_FORMAT_DER), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  umask(old);
}

TEST_F(OutputWriterTest, FailuresLeaveNothingAndDamageNothing) {
  const std::string path = dir / "esistente.p7m";
  WriteFile(path, "contenuto precedente");
  EXPECT_EQ(ToFile(path, signedEnvelope.get(), OUTPUT_FORMAT_NONE), 20106);
  EXPECT_EQ(ToFile(path, signedEnvelope.get(), 9), 20200);
  EXPECT_EQ(ReadFile(path), "contenuto precedente");
  EXPECT_EQ(ToFile(dir / "nuovo.p7m", signedEnvelope.get(), OUTPUT_FORMAT_NONE), 20106);
  EXPECT_FALSE(std::filesystem::exists(dir / "nuovo.p7m"));

  EXPECT_EQ(ToFile(dir / "manca/out.p7m", signedEnvelope.get(), OUTPUT_FORMAT_DER), 20101);
  std::filesystem::create_directory(dir / "cartella");
  EXPECT_EQ(ToFile(dir / "cartella", signedEnvelope.get(), OUTPUT_FORMAT_DER), 20101);
  // m7m of an input that cannot be read: nothing written.
  EXPECT_EQ(ToFile(path, signedEnvelope.get(), OUTPUT_FORMAT_M7M, dir / "manca.txt"), 20106);
  EXPECT_EQ(ReadFile(path), "contenuto precedente");
  // Only the target remains in the folder: no temporary files are left.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1);
}

// Only nothing, a regular file or a link is ever replaced, and never by opening it: a FIFO, a
// socket, a device or a folder at the output stays as it is, also one that appears there while
// the file is written. A link is replaced itself; what it points to keeps its bytes.
TEST_F(OutputWriterTest, OnlyNothingARegularFileOrALinkIsReplaced) {
  std::string skipped;
  const std::vector<lumadex::testsupport::NamedPath> specials = lumadex::testsupport::SpecialFiles(dir.path, &skipped);
  if (!skipped.empty()) std::cout << "[ skipped ] " << skipped << std::endl;
  unsigned char content[] = "contenuto aperto";
  for (const auto& special : specials) {
    SCOPED_TRACE(special.what);
    const lumadex::testsupport::FolderState before(dir.path);
    EXPECT_EQ(ToFile(special.path, signedEnvelope.get(), OUTPUT_FORMAT_DER), 20101);
    char* out = const_cast<char*>(special.path.c_str());
    int len = OUTPUT_TO_FILE;
    EXPECT_EQ(WriteRawOutput(&out, &len, content, sizeof content - 1, {}), 20101);
    EXPECT_EQ(before.Changes(), "");
  }

  const std::string late = dir / "tardi.p7m";
  {
    TemporaryOutput file(late.c_str());
    ASSERT_NE(file.Stream(), nullptr);
    ASSERT_EQ(BIO_puts(file.Stream(), "firma"), 5);
    ASSERT_EQ(mkfifo(late.c_str(), 0600), 0);
    EXPECT_EQ(file.Commit(), 20101);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(late));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

  const std::string target = dir / "bersaglio.txt", link = dir / "collegamento.p7m";
  WriteFile(target, "resta com'è");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(ToFile(link, signedEnvelope.get(), OUTPUT_FORMAT_DER), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(link), signedDer);
  EXPECT_EQ(ReadFile(target), "resta com'è");
}

// The writer on its own given its input as the output (the operations refuse that before they
// begin): the whole input is read before it is replaced.
TEST_F(OutputWriterTest, AnOutputPathEqualToTheInputPathKeepsTheInputWhole) {
  P7 token(Fixtures().Envelope("token.der"));
  const std::string path = dir / "documento.p7m";
  const std::string stamped = Fixtures().Read("attached.der");
  WriteFile(path, stamped);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(ToFile(path, token.get(), OUTPUT_FORMAT_M7M, path), 0);
  const std::string message = ReadFile(path);
  EXPECT_NE(message.find(std::string("\r\n\r\n") + stamped + "\r\n--"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

TEST_F(OutputWriterTest, RawOutputTakesOffTheMimeTransferEncoding) {
  const std::string body = "il documento originale\r\ncon due righe";
  const std::string entity = "Content-Type: application/octet-stream;\r\n name=smime.txt\r\n"
                             "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
                             " filename=smime.txt\r\n\r\n" +
                             Base64(body, true);
  const std::string path = dir / "estratto";
  const struct {
    const char* what;
    std::string content, expected;
  } cases[] = {{"MIME entity in base64", entity, body}, {"plain content", "nessuna intestazione", "nessuna intestazione"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string copy = c.content;
    char* out = const_cast<char*>(path.c_str());
    int len = OUTPUT_TO_FILE;
    ASSERT_EQ(WriteRawOutput(&out, &len, reinterpret_cast<unsigned char*>(copy.data()),
                             static_cast<int64_t>(copy.size()), {}),
              0);
    EXPECT_EQ(ReadFile(path), c.expected);

    copy = c.content;
    out = nullptr;
    len = 0;
    ASSERT_EQ(WriteRawOutput(&out, &len, reinterpret_cast<unsigned char*>(copy.data()),
                             static_cast<int64_t>(copy.size()), {}),
              0);
    EXPECT_EQ(std::string(out, len), c.expected);
    delete[] out;
  }
  std::string content = "x";
  char* missing = const_cast<char*>("/nessuna/cartella/file");
  int len = OUTPUT_TO_FILE;
  EXPECT_EQ(WriteRawOutput(&missing, &len, reinterpret_cast<unsigned char*>(content.data()), 1, {}), 20101);
  EXPECT_EQ(WriteRawOutput(&missing, nullptr, reinterpret_cast<unsigned char*>(content.data()), 1, {}), 20101);
}

}  // namespace
