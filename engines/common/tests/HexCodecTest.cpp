/*
 * Tests the hex codec. BinToHex writes two upper-case digits per byte plus a terminator and
 * returns that count. HexToBin reads whole digit pairs until the first pair that is not hex, and
 * upper-cases its input text in place. A round trip over all 256 byte values closes the file.
 */
#include "engines/common/HexCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(BinToHex, WritesUpperCaseDigitsHighNibbleFirst)
{
    const unsigned char bytes[] = {0x00, 0xFF};
    char out[8];
    // The return counts the terminator: 2 bytes give 4 digits plus NUL, so 5.
    EXPECT_EQ(BinToHex(out, bytes, 2), 5);
    EXPECT_STREQ(out, "00FF");

    const unsigned char mixed[] = {0x0A, 0xB1, 0x7C};
    EXPECT_EQ(BinToHex(out, mixed, 3), 7);
    EXPECT_STREQ(out, "0AB17C");

    std::memset(out, 'X', sizeof out);
    // No bytes still writes the terminator and returns 1.
    EXPECT_EQ(BinToHex(out, bytes, 0), 1);
    EXPECT_STREQ(out, "");
}

struct HexCase {
    const char* input;
    std::vector<unsigned char> bytes;
    const char* inputAfter;
};

TEST(HexToBin, ReadsPairsUntilTheFirstNonDigit)
{
    // "0A1" stops before the lone trailing digit and "0G12" at its first pair. The whole input
    // string is upper-cased, even past where reading stopped, as "ff00zz" shows.
    const std::vector<HexCase> cases = {
        {"0a1B", {0x0A, 0x1B}, "0A1B"},
        {"0A1", {0x0A}, "0A1"},
        {"0G12", {}, "0G12"},
        {"ff00zz", {0xFF, 0x00}, "FF00ZZ"},
        {"12 34", {0x12}, "12 34"},
        {"", {}, ""},
        {"7", {}, "7"},
    };
    for (const HexCase& c : cases) {
        std::string text = c.input;
        unsigned char out[16];
        std::memset(out, 0xEE, sizeof out);
        int written = HexToBin(text.data(), out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + written), c.bytes) << c.input;
        // The 0xEE fill shows that nothing is written after the last decoded byte.
        EXPECT_EQ(out[written], 0xEE) << c.input << ": wrote past its result";
        EXPECT_EQ(text, c.inputAfter) << c.input;
    }
}

TEST(HexCodec, RoundTripsEveryByteValue)
{
    std::vector<unsigned char> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    // 256 bytes give 512 digits plus the terminator.
    std::string hex(513, '\0');
    BinToHex(hex.data(), bytes.data(), 256);
    std::vector<unsigned char> back(256);
    EXPECT_EQ(HexToBin(hex.data(), back.data()), 256);
    EXPECT_EQ(back, bytes);
}

}  // namespace
