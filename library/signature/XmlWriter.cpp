/*
 * Escapes text for XML and appends printf-style output to a string. The header's AppendXml
 * template passes every text argument through EscapeXml and then hands the results, along with any
 * numbers, to AppendFormat. The two functions keep no state between calls.
 */
#include "library/signature/XmlWriter.h"

#include "engines/common/TextUtil.h"

#include <cstdarg>
#include <cstdio>

std::string EscapeXml(std::string_view text)
{
    // Ill-formed UTF-8 becomes '?' first; a zero byte would end the text there, so it is
    // replaced before the conversion sees it.
    std::string raw(text);
    for (char& c : raw) {
        if (c == '\0') c = '?';
    }
    // The buffer given to the conversion is one byte longer than the text. It is then cut back to
    // raw's length, so the loop below walks exactly as many bytes as the input had.
    std::string valid(raw.size() + 1, '\0');
    Utf8ToAnsi(raw.c_str(), static_cast<int>(raw.size()), valid.data(), static_cast<int>(valid.size()));
    valid.resize(raw.size());

    std::string out;
    // An eighth more room is reserved because entity references make the output longer than the
    // input.
    out.reserve(valid.size() + valid.size() / 8);
    for (size_t i = 0; i < valid.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        switch (c) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            case '\t':
            case '\n':
            case '\r': out += static_cast<char>(c); continue;
            default: break;
        }
        // Tab, line feed and carriage return have already left through the switch, so any byte
        // below 0x20 that gets here is a disallowed control character.
        if (c < 0x20) {
            out += '?';
        } else if (c == 0xEF && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(valid[i + 2]) & 0xFE) == 0xBE) {
            out += '?';  // U+FFFE and U+FFFF are not characters XML allows
            // Together with the loop's ++i, this skips the two continuation bytes. The 0xFE mask
            // lets a third byte of either 0xBE or 0xBF match, so both EF BF BE and EF BF BF become
            // a single '?'.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void AppendFormat(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // With a null buffer, vsnprintf only measures the output. It consumes args, so the second call
    // must use the copy made above.
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length (a formatting failure) or an empty result leaves out untouched.
    if (length > 0) {
        const size_t start = out.size();
        // One extra byte is added for the zero that vsnprintf always writes; the resize below
        // drops it again.
        out.resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(out.data() + start, static_cast<size_t>(length) + 1, format, again);
        out.resize(start + static_cast<size_t>(length));
    }
    va_end(again);
}
