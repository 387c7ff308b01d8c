/*
 * Appends an ASN.1 integer to a string as text: a value of up to 4 bytes as decimal and hex, a
 * longer one as colon-separated byte pairs. Each piece is formatted by AppendFormat into a small
 * stack buffer.
 */
#include "engines/common/IntegerText.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

void AppendFormat(std::string& out, const char* format, ...)
{
    char part[64];
    va_list args;
    va_start(args, format);
    // Each piece is short; anything longer than 63 characters would be cut.
    std::vsnprintf(part, sizeof part, format, args);
    va_end(args);
    out += part;
}

}  // namespace

void PrintAsn1Integer(const ASN1_INTEGER* value, std::string& out)
{
    if (value == nullptr)
        return;
    const int length = ASN1_STRING_length(value);
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    const bool negative = ASN1_STRING_type(value) == V_ASN1_NEG_INTEGER;
    if (length <= 4) {
        // The bytes are the magnitude and the type carries the sign: 0x80000000 and above are
        // positive serials, not negative 32-bit numbers.
        uint32_t magnitude = 0;
        for (int i = 0; i < length; ++i)
            magnitude = (magnitude << 8) | bytes[i];
        const char* sign = negative ? "-" : "";
        AppendFormat(out, "%s%" PRIu32 " (%s0x%" PRIx32 ")", sign, magnitude, sign, magnitude);
        return;
    }
    if (negative)
        out += "(Negative)";
    for (int i = 0; i < length; ++i)
        AppendFormat(out, "%02x%c", bytes[i], i + 1 == length ? ' ' : ':');
}

