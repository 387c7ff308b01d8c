/*
 * Converts between bytes and upper-case hex text. BinToHex looks digits up in a table. HexToBin
 * first upper-cases the text in place, so DigitValue only needs to know the upper-case letters.
 */
#include "engines/common/HexCodec.h"

#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int BinToHex(char* out, const unsigned char* bytes, int count)
{
    if (out == nullptr)
        return 0;
    if (bytes == nullptr || count < 0)
        count = 0;
    for (int i = 0; i < count; ++i) {
        // The high nibble comes first: byte 0xAB becomes "AB".
        out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
    // The count includes the terminator; with null bytes or a negative count, only the terminator
    // is written and 1 is returned.
    return 2 * count + 1;
}

int HexToBin(char* hex, unsigned char* out)
{
    if (hex == nullptr || out == nullptr)
        return 0;
    for (char* p = hex; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');

    int written = 0;
    // A lone last digit ends the loop, because p[1] is the terminator.
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        int high = DigitValue(p[0]);
        int low = DigitValue(p[1]);
        if (high < 0 || low < 0)
            break;
        out[written++] = static_cast<unsigned char>(high * 16 + low);
    }
    return written;
}
