/*
 * Tests the text helpers: UTF-8 to narrow text with invalid bytes replaced, narrow to wide text
 * through a code page, base names with a per-thread result, reentrant tokenizing through a
 * caller-held continuation pointer, and trimming of trailing spaces. Most tests run a table of
 * cases in a loop and tag each failure with its case.
 */
#include "engines/common/TextUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A length of -1 means the input runs to its terminator. outSize is the room in out, terminator
// included.
struct AnsiCase {
    const char* label;
    std::string input;
    int length;
    int outSize;
    std::string expected;
};

TEST(Utf8ToAnsi, CopiesCutsAndReplacesInvalidBytes)
{
    const std::vector<AnsiCase> cases = {
        {"plain copy", "Nicol\xC3\xB2 Rossi", -1, 64, "Nicol\xC3\xB2 Rossi"},
        {"cut to size - 1", "abcdef", -1, 4, "abc"},
        {"length shorter than text", "abcdef", 2, 64, "ab"},
        {"stops at a zero within length", std::string("ab\0cd", 5), 5, 64, "ab"},
        // Cutting inside the two bytes of ò would leave half a character.
        {"cut never splits a character", "Nicol\xC3\xB2", -1, 7, "Nicol"},
        {"four-byte character kept whole", "x\xF0\x9F\x98\x80y", -1, 64, "x\xF0\x9F\x98\x80y"},
        {"stray continuation byte", "a\x80z", -1, 64, "a?z"},
        {"Latin-1 byte", "caf\xE9", -1, 64, "caf?"},
        {"overlong form", "\xC0\xAF", -1, 64, "??"},
        {"surrogate", "\xED\xA0\x80", -1, 64, "???"},
        {"truncated sequence at the end", "ab\xE2\x82", -1, 64, "ab??"},
        {"size 1 gives the empty text", "abc", -1, 1, ""},
    };
    for (const AnsiCase& c : cases) {
        char out[64];
        // Filling with 'X' makes a missing terminator show up as extra text instead of passing by
        // chance.
        std::memset(out, 'X', sizeof out);
        // The function returns the output buffer it was given.
        EXPECT_EQ(Utf8ToAnsi(c.input.data(), c.length, out, c.outSize), out) << c.label;
        EXPECT_EQ(std::string(out), c.expected) << c.label;
    }
}

TEST(Utf8ToAnsi, ConvertsInPlace)
{
    // Output and input share one buffer. Here the result keeps the same length because the single
    // bad byte becomes one '?'.
    char text[] = "Nicol\xC3\xB2 \xFF Rossi";
    Utf8ToAnsi(text, -1, text, sizeof text);
    EXPECT_STREQ(text, "Nicol\xC3\xB2 ? Rossi");
}

TEST(Utf8ToAnsi, NullInputGivesEmptyText)
{
    // The buffer is prefilled so the test proves that null input writes a terminator rather than
    // leaving the buffer untouched.
    char out[8] = "junk";
    Utf8ToAnsi(nullptr, -1, out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST(AnsiToWide, ConvertsFromTheCodePageOrFails)
{
    // room is the capacity in wide characters, terminator included. With code page 0 the lone byte
    // E9 fails, while pages 1252 and 28591 convert it.
    struct Case {
        const char* text;
        int codePage;
        int room;
        const wchar_t* wide;  // null: the conversion fails
    } cases[] = {
        {"Perch\xC3\xA9 \xE2\x82\xAC", 0, 16, L"Perch\u00E9 \u20AC"},
        {"Perch\xC3\xA9", 65001, 16, L"Perch\u00E9"},
        {"Perch\xE9 \x80", 1252, 16, L"Perch\u00E9 \u20AC"},
        {"Perch\xE9", 28591, 16, L"Perch\u00E9"},
        {"", 0, 1, L""},
        // The terminator needs its place too.
        {"abc", 0, 3, nullptr},
        {"abc", 0, 4, L"abc"},
        {"Perch\xE9", 0, 16, nullptr},
        {"abc", 99999, 16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.codePage));
        // Holds 16, the largest room in the table, so room never exceeds the real array.
        wchar_t wide[16];
        wchar_t* result = AnsiToWide(wide, c.text, c.room, c.codePage);
        if (c.wide == nullptr) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_EQ(result, wide);
            EXPECT_EQ(std::wstring(wide), c.wide);
        }
    }
    wchar_t wide[4];
    // A null output or a null input each give null.
    EXPECT_EQ(AnsiToWide(nullptr, "a", 4, 0), nullptr);
    EXPECT_EQ(AnsiToWide(wide, nullptr, 4, 0), nullptr);
}

TEST(BaseName, KeepsFileNameAndExtension)
{
    // The result is what follows the last '/', so a trailing slash gives the empty text, and dots
    // and extensions stay.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/home/anna/documenti/contratto.pdf.p7m", "contratto.pdf.p7m"},
        {"contratto.pdf", "contratto.pdf"},
        {"relative/dir.d/file", "file"},
        {"/home/anna/", ""},
        {"/.hidden", ".hidden"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_STREQ(BaseName(path), expected) << path;
    // Null gives the empty text rather than null.
    EXPECT_STREQ(BaseName(nullptr), "");
}

TEST(BaseName, EachThreadKeepsItsOwnResult)
{
    // mine is read only after the other thread has called BaseName too, so a result shared across
    // threads would fail this check.
    const char* mine = BaseName("/a/mine.txt");
    std::string theirs;
    std::thread other([&theirs] { theirs = BaseName("/b/theirs.txt"); });
    other.join();
    EXPECT_STREQ(mine, "mine.txt");
    EXPECT_EQ(theirs, "theirs.txt");
}

// text is taken by value because TokenizeString writes terminators into it. Only the first call
// passes the text; later calls pass null and the same continuation.
std::vector<std::string> Tokens(std::string text, const char* delimiters)
{
    std::vector<std::string> tokens;
    char* next = nullptr;
    for (char* token = TokenizeString(text.data(), delimiters, &next); token != nullptr;
         token = TokenizeString(nullptr, delimiters, &next))
        tokens.emplace_back(token);
    return tokens;
}

TEST(TokenizeString, SplitsAtAnyDelimiterAndSkipsEmptyTokens)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(Tokens("a;;b;", ";"), (List{"a", "b"}));
    EXPECT_EQ(Tokens(";;lead", ";"), (List{"lead"}));
    EXPECT_EQ(Tokens("one", ";"), (List{"one"}));
    EXPECT_EQ(Tokens("", ";"), List{});
    EXPECT_EQ(Tokens(";;;", ";"), List{});
    // Any one character of the delimiter set separates tokens. The run ", " yields no empty token.
    EXPECT_EQ(Tokens("k1=v1, k2=v2", ", ="), (List{"k1", "v1", "k2", "v2"}));
}

TEST(TokenizeString, EndsAfterLastTokenAndChangesTextInPlace)
{
    char text[] = "a;b";
    char* next = nullptr;
    // The first call overwrites the ';' with '\0' and points next just past it.
    EXPECT_EQ(TokenizeString(text, ";", &next), text);
    EXPECT_EQ(next, text + 2);
    EXPECT_EQ(text[1], '\0');
    EXPECT_STREQ(TokenizeString(nullptr, ";", &next), "b");
    // No delimiter followed "b": the continuation is cleared and the next call ends.
    EXPECT_EQ(next, nullptr);
    // Calls after the end keep returning null.
    EXPECT_EQ(TokenizeString(nullptr, ";", &next), nullptr);
    EXPECT_EQ(TokenizeString(nullptr, ";", &next), nullptr);
}

TEST(TokenizeString, TwoTokenizationsRunSideBySide)
{
    // Each tokenization keeps its position only in its own next pointer, so interleaved calls do
    // not disturb each other.
    char outer[] = "a,b";
    char inner[] = "1 2";
    char* nextOuter = nullptr;
    char* nextInner = nullptr;
    EXPECT_STREQ(TokenizeString(outer, ",", &nextOuter), "a");
    EXPECT_STREQ(TokenizeString(inner, " ", &nextInner), "1");
    EXPECT_STREQ(TokenizeString(nullptr, ",", &nextOuter), "b");
    EXPECT_STREQ(TokenizeString(nullptr, " ", &nextInner), "2");
    EXPECT_EQ(TokenizeString(nullptr, ",", &nextOuter), nullptr);
    EXPECT_EQ(TokenizeString(nullptr, " ", &nextInner), nullptr);
}

TEST(TrimRightBlanks, RemovesOnlyTrailingBlanks)
{
    struct Case {
        std::string text;
        int length;
        std::string expected;
    };
    // Only spaces are removed, so a tab stops trimming. A length of 0 leaves the text as it is.
    const std::vector<Case> cases = {
        {"abc  ", -1, "abc"},
        {"abc\t", -1, "abc\t"},
        {"abc \t ", -1, "abc \t"},
        {"   ", -1, ""},
        {"", -1, ""},
        {" a b ", -1, " a b"},
        // With a length, trimming starts at length - 1 whatever follows.
        {"ab  cd", 4, "ab"},
        {"ab  ", 3, "ab"},
        {"    ", 4, ""},
        {"ab", 0, "ab"},
    };
    for (const Case& c : cases) {
        // Trimming writes a terminator, so it works on a copy.
        std::string buffer = c.text;
        EXPECT_EQ(std::string(TrimRightBlanks(buffer.data(), c.length)), c.expected)
            << "'" << c.text << "' length " << c.length;
    }
}

}  // namespace
