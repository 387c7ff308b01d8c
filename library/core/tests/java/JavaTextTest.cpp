// Texts between the library's UTF-8 and the Java machine's UTF-16.
#include <gtest/gtest.h>

#include <string>

#include "library/core/JavaText.h"

namespace {

// Each case pairs a text in the library's UTF-8 with the same text in UTF-16, and name is streamed
// into the failure message so a failing row can be told apart.
struct TextCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Both ways: the edges of every sequence length, and characters of the library's own texts.
const TextCase VALID_TEXTS[] = {
    {"empty", "", u""},
    {"ascii", "Errore 20100", u"Errore 20100"},
    {"last one-byte", "\x7F", u"\u007F"},
    {"first two-byte", "\xC2\x80", u"\u0080"},
    {"accented", "citt\xC3\xA0 perch\xC3\xA9", u"citt\u00E0 perch\u00E9"},
    {"last two-byte", "\xDF\xBF", u"\u07FF"},
    {"first three-byte", "\xE0\xA0\x80", u"\u0800"},
    {"euro", "\xE2\x82\xAC", u"\u20AC"},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"first after surrogates", "\xEE\x80\x80", u"\uE000"},
    {"last three-byte", "\xEF\xBF\xBF", u"\uFFFF"},
    {"first four-byte", "\xF0\x90\x80\x80", u"\U00010000"},
    {"clef", "a\xF0\x9D\x84\x9E" "b", u"a\U0001D11Eb"},
    {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
};

// Each valid case is checked in both directions, so every row must survive a round trip.
TEST(JavaText, ValidTextsConvertBothWays) {
  for (const TextCase& c : VALID_TEXTS) {
    EXPECT_EQ(LibraryTextToJava(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(JavaTextToLibrary(c.utf16), c.utf8) << c.name;
  }
}

// Bytes that are not UTF-8 each stand for their Latin-1 character; what follows them is read anew.
TEST(JavaText, InvalidBytesReadAsLatin1) {
  // Only the way into Java is checked, because converting back gives each Latin-1 character as two
  // UTF-8 bytes: 0xE9 comes back as C3 A9, not as the single byte that was read.
  const TextCase cases[] = {
      {"8-bit text", "perch\xE9 s\xEC", u"perch\u00E9 s\u00EC"},
      {"stray continuation", "a\x80" "b", u"a\u0080b"},
      {"overlong slash", "\xC0\xAF", u"\u00C0\u00AF"},
      {"overlong three-byte", "\xE0\x9F\xBF", u"\u00E0\u009F\u00BF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
      {"above the last code point", "\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
      {"lead not allowed", "\xF5\x80", u"\u00F5\u0080"},
      {"cut at the end", "ab\xE2\x82", u"ab\u00E2\u0082"},
      {"valid after invalid", "\xC3(\xC3\xA8", u"\u00C3(\u00E8"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(LibraryTextToJava(c.utf8), c.utf16) << c.name;
}

// A lone surrogate, high or low, becomes one U+FFFD each. In high+high+low only the first high is
// unpaired, so the second high pairs with the low into one four-byte sequence.
TEST(JavaText, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::u16string high(1, char16_t(0xD834)), low(1, char16_t(0xDD1E));
  EXPECT_EQ(JavaTextToLibrary(u"a" + high), "a" + replacement);
  EXPECT_EQ(JavaTextToLibrary(low + u"b"), replacement + "b");
  EXPECT_EQ(JavaTextToLibrary(low + high), replacement + replacement);
  EXPECT_EQ(JavaTextToLibrary(high + high + low), replacement + "\xF0\x9D\x84\x9E");
}

TEST(JavaText, EveryCodePointRoundTrips) {
  std::u16string all;
  for (char32_t code = 1; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    if (code < 0x10000) {
      all.push_back(static_cast<char16_t>(code));
    } else {
      // Splits a code point above U+FFFF into a pair. For 0x1D11E, 0xD11E >> 10 is 0x34, giving
      // 0xD834, and 0xD11E & 0x3FF is 0x11E, giving 0xDD1E: the pair used above.
      all.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
  }
  // The string holds over two million units, so it is compared with == inside EXPECT_TRUE, which
  // on failure does not print both strings as EXPECT_EQ would.
  EXPECT_TRUE(LibraryTextToJava(JavaTextToLibrary(all)) == all);
}

}  // namespace
