// Bytes and text across the service boundary, base64 of report certificates, and the
// hexadecimal, file and settings helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientkit/core/Base64Coder.h"
#include "clientkit/core/ComConversions.h"
#include "clientkit/core/Utility.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"

using namespace clientkit;

// 256 byte values give 256 characters, one per byte, so the length carries the data rather than a
// terminator, and an embedded zero survives.
TEST(ComConversions, EveryByteValueRoundTripsWithItsLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  const QString carried = BytesToBstr(all.data(), all.size());
  EXPECT_EQ(carried.size(), 256);
  EXPECT_EQ(BstrToBytes(carried), QByteArray(all.data(), all.size()));

  const QString withZero = BytesToBstr("a\0b", 3);
  EXPECT_EQ(withZero.size(), 3);
  EXPECT_EQ(BstrToBytes(withZero), QByteArray("a\0b", 3));
}

// A zero length gives a null string; BstrToBytes turns both null and empty text into null bytes,
// while BstrToAnsi returns an empty, non-null result for empty text.
TEST(ComConversions, NullAndEmptyAndTextCutAtNul) {
  EXPECT_TRUE(BytesToBstr("x", 0).isNull());
  EXPECT_TRUE(BstrToBytes(QString()).isNull());
  EXPECT_TRUE(BstrToBytes(QString("")).isNull());
  EXPECT_TRUE(BstrToAnsi(QString()).isNull());
  EXPECT_FALSE(BstrToAnsi(QString("")).isNull());
  EXPECT_TRUE(BstrToAnsi(QString("")).isEmpty());
  EXPECT_TRUE(BstrToCString(QString()).isEmpty());
  // BstrToAnsi yields the UTF-8 bytes of the text before the first NUL, so the accented letter
  // becomes two bytes and the rest is dropped.
  EXPECT_EQ(BstrToAnsi(QString::fromUtf8("perché\0resto", 13)), QByteArray("perch\xc3\xa9"));
  EXPECT_EQ(BstrToCString(QString::fromUtf8("a\0b", 3)), "a");
}

TEST(Base64Coder, EncodesAndDecodesTheStandardForms) {
  struct Row {
    const char* plain;
    const char* encoded;
  } rows[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}};
  for (const Row& row : rows) {
    CBase64Coder coder;
    coder.Encode(row.plain);
    EXPECT_EQ(std::string(coder.EncodedText(), coder.TextLength()), row.encoded);
    ASSERT_TRUE(coder.Decode(row.encoded)) << row.encoded;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(coder.DecodedData()), coder.DataLength()), row.plain);
  }
  struct Lenient {
    const char* text;
    const char* plain;
  } lenient[] = {{"YW\r\n J j", "abc"}, {"YWI", "ab"}, {"Y\xd7Jj", "abc"} /* 'W' + 128 */};
  for (const Lenient& row : lenient) {
    CBase64Coder coder;
    ASSERT_TRUE(coder.Decode(row.text)) << row.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(coder.DecodedData()), coder.DataLength()), row.plain);
  }
}

TEST(Base64Coder, RefusesMisplacedPaddingAndForeignCharacters) {
  // Each text breaks the padding rules or uses a character outside the alphabet: padding inside or
  // before the data, too little or too much of it, padding after a full group, or data after
  // padding.
  for (const char* text : {"YW=j", "=YWJ", "Y===", "====", "YQ=", "YWJj=", "YWJj====", "YW*j", "YQ==YQ=="}) {
    CBase64Coder coder;
    EXPECT_FALSE(coder.Decode(text)) << text;
    // A refused text leaves no partial result behind.
    EXPECT_EQ(coder.DataLength(), 0) << text;
  }
}

TEST(Base64Coder, ReusedCoderDecodesAfterLargerInput) {
  std::vector<unsigned char> large(10000, 0xAB);
  CBase64Coder coder;
  coder.Encode(large.data(), large.size());
  const std::string text(coder.EncodedText(), coder.TextLength());
  ASSERT_TRUE(coder.Decode(text.c_str()));
  EXPECT_EQ(coder.DataLength(), 10000);
  ASSERT_TRUE(coder.Decode("YQ=="));
  EXPECT_EQ(coder.DataLength(), 1);
  // The buffer is reused after the 10000-byte result, yet the byte after the single decoded byte
  // is zero, not a leftover 0xAB.
  EXPECT_EQ(coder.DecodedData()[1], 0);  // zero after the result
}

TEST(Utility, HexInBothDirections) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  // The separator follows every byte, the last one included.
  EXPECT_EQ(CUtility::BytesToHex(bytes, 2, false, ':'), "0A:FF:");
  EXPECT_EQ(CUtility::BytesToHex(bytes, 2, false, 0), "0AFF");
  // Reversing flips the whole string of digits, so 0AFF reads FFA0; HexToBytes below instead
  // reverses the byte order, giving FF then 0A.
  EXPECT_EQ(CUtility::BytesToHex(bytes, 2, true, 0), "FFA0");

  std::vector<unsigned char> out;
  EXPECT_EQ(CUtility::HexToBytes("0a:FF", out, false, ':'), 0);
  EXPECT_EQ(out, (std::vector<unsigned char>{0x0A, 0xFF}));
  EXPECT_EQ(CUtility::HexToBytes("0a:FF", out, true, ':'), 0);
  EXPECT_EQ(out, (std::vector<unsigned char>{0xFF, 0x0A}));
  // A lone final digit is dropped, and a non-hex character makes the call return -1.
  EXPECT_EQ(CUtility::HexToBytes("0aF", out, false, 0), 0);
  EXPECT_EQ(out, (std::vector<unsigned char>{0x0A}));
  EXPECT_EQ(CUtility::HexToBytes("0g", out, false, 0), -1);
}

TEST(Utility, FilesSettingsAndBase64Buffers) {
  TempDir dir;
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  std::vector<unsigned char> data;
  EXPECT_EQ(CUtility::ReadFileToBuffer(dir / "missing", data), -1);
  EXPECT_EQ(CUtility::ReadFileToBuffer("", data), -1);

  const std::string file = dir / "f.bin";
  const unsigned char bytes[] = {1, 0, 2};
  ASSERT_EQ(CUtility::WriteBufferToFile(file, bytes, 3, false), 0);
  // Appending adds the three bytes to the three already there, six in all; writing without append
  // then truncates the file to one byte.
  ASSERT_EQ(CUtility::WriteBufferToFile(file, bytes, 3, true), 0);
  ASSERT_EQ(CUtility::ReadFileToBuffer(file, data), 0);
  EXPECT_EQ(data, (std::vector<unsigned char>{1, 0, 2, 1, 0, 2}));
  ASSERT_EQ(CUtility::WriteBufferToFile(file, bytes, 1, false), 0);
  EXPECT_EQ(lumadex::testsupport::ReadFile(file), std::string("\x01", 1));
  // A path whose folders do not exist gives -1.
  EXPECT_EQ(CUtility::WriteBufferToFile(dir / "no/such/folder/f", bytes, 1, false), -1);

  std::string text;
  CUtility::Base64EncodeBuffer(bytes, 3, text);
  EXPECT_EQ(text, "AQAC");
  EXPECT_EQ(CUtility::Base64DecodeBuffer(text.data(), text.size(), data), 0);
  EXPECT_EQ(data, (std::vector<unsigned char>{1, 0, 2}));
  // Padding before the end of the data is refused here as well.
  EXPECT_EQ(CUtility::Base64DecodeBuffer("A=QC", 4, data), -1);

  const std::string ini = dir / "a.ini";
  EXPECT_EQ(CUtility::WriteIniString("valore", "Sezione", "Chiave", ini), 0);
  // Section and key are found whatever their case.
  EXPECT_EQ(CUtility::ReadIniString("sezione", "chiave", ini), "valore");

  const unsigned char dword[] = {1, 0, 0, 0};
  // Before anything is written the read gives 1; once the key holds "n", reading a name it lacks
  // gives 2, a different code from the first failure.
  EXPECT_EQ(CUtility::ReadRegistryValue(platform::Hive::CurrentUser, "Software\\Prova", "n", data), 1);
  EXPECT_EQ(CUtility::WriteRegistryValue(platform::Hive::CurrentUser, "Software\\Prova", "n",
                                         platform::RegType::Dword, dword, 4),
            0);
  EXPECT_EQ(CUtility::ReadRegistryValue(platform::Hive::CurrentUser, "Software\\Prova", "n", data), 0);
  EXPECT_EQ(data, (std::vector<unsigned char>{1, 0, 0, 0}));
  EXPECT_EQ(CUtility::ReadRegistryValue(platform::Hive::CurrentUser, "Software\\Prova", "altro", data), 2);
}
