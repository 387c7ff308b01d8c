/*
 * Shared text helpers for the engines. A UTF-8 validator lets Utf8ToAnsi cut text only between
 * whole characters and replace bad bytes with '?'. iconv converts code-page text to wide
 * characters. The base-name, tokenizer and trim routines work on C strings in place or in one
 * per-thread buffer. No routine keeps state between calls except BaseName, whose result a thread
 * must copy before its next call.
 */
#include "engines/common/TextUtil.h"

#include <iconv.h>

#include <cstring>
#include <string>

namespace {

bool IsContinuation(unsigned char c)
{
    // A continuation byte has the bit pattern 10xxxxxx, which is the range 0x80-0xBF.
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 character at text (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
size_t CharacterLength(const unsigned char* text, size_t available)
{
    unsigned char c = text[0];
    if (c < 0x80)
        return 1;
    size_t length;
    // Only the second byte's range is narrowed. E0 needs A0..BF, which rejects overlong three-byte
    // forms. ED allows at most 9F, which excludes surrogates. F0 needs 90 or more, and F4 allows
    // at most 8F, which caps the result at U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        // Bytes 80-C1 and F5-FF start no character: they are stray continuations, overlong
        // two-byte leads or leads beyond the Unicode range.
        return 0;
    }
    // A sequence cut short by the end of the input is invalid. For example, C3 A9 with only one
    // byte available returns 0, so C3 becomes '?'.
    if (available < length || text[1] < low || text[1] > high)
        return 0;
    // Bytes after the second need only be continuations, because their range is never narrowed.
    for (size_t i = 2; i < length; ++i)
        if (!IsContinuation(text[i]))
            return 0;
    return length;
}

}  // namespace

wchar_t* AnsiToWide(wchar_t* wide, const char* text, int wideLen, int codePage)
{
    if (wide == nullptr || text == nullptr || wideLen <= 0)
        return nullptr;
    std::string from;
    if (codePage == 0 || codePage == 3 || codePage == 65001)
        from = "UTF-8";
    else if (codePage >= 28591 && codePage <= 28599)
        from = "ISO-8859-" + std::to_string(codePage - 28590);
    else if (codePage == 20127)
        from = "ASCII";
    else
        from = "CP" + std::to_string(codePage);
    // iconv_open fails when either encoding name is unknown, and this is how an unsupported code
    // page yields null.
    iconv_t cd = iconv_open("WCHAR_T", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    char* in = const_cast<char*>(text);
    // The terminator is converted too. If wide has no room for it, iconv stops with inLeft
    // non-zero and the result is null.
    size_t inLeft = std::strlen(text) + 1;  // the terminator is converted too
    char* out = reinterpret_cast<char*>(wide);
    size_t outLeft = static_cast<size_t>(wideLen) * sizeof(wchar_t);
    size_t converted = iconv(cd, &in, &inLeft, &out, &outLeft);
    // The descriptor is closed before the outcome is tested, so it is released on both success and
    // failure.
    iconv_close(cd);
    return converted == static_cast<size_t>(-1) || inLeft != 0 ? nullptr : wide;
}

char* Utf8ToAnsi(const char* text, int length, char* out, int outSize)
{
    if (out == nullptr || outSize <= 0)
        return out;

    // Built apart from out, which may be the input itself.
    std::string converted;
    if (text != nullptr) {
        // strnlen stops at a zero byte, so the text ends there even when length is larger.
        size_t textLength = length < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length));
        const auto* bytes = reinterpret_cast<const unsigned char*>(text);
        // One byte is kept for the terminator. For example, outSize 4 gives room 3, so "aé" (3
        // bytes) fits, but "abé" stops after "ab" rather than splitting é.
        size_t room = static_cast<size_t>(outSize) - 1;
        size_t pos = 0;
        while (pos < textLength) {
            size_t charLength = CharacterLength(bytes + pos, textLength - pos);
            // An invalid byte costs one output '?' and the scan moves on by one byte, so it
            // resynchronises on the next byte.
            size_t outLength = charLength == 0 ? 1 : charLength;
            if (converted.size() + outLength > room)
                break;
            if (charLength == 0)
                converted += '?';
            else
                converted.append(text + pos, charLength);
            pos += charLength == 0 ? 1 : charLength;
        }
    }
    // When text is null, nothing is converted and out becomes the empty string.
    std::memcpy(out, converted.data(), converted.size());
    out[converted.size()] = '\0';
    return out;
}

char* BaseName(const char* path)
{
    // One buffer per thread: callers on different threads no longer overwrite each other's
    // result.
    thread_local std::string name;
    if (path == nullptr) {
        name.clear();
    } else {
        const char* slash = std::strrchr(path, '/');
        // The result is the text after the last '/', or the whole path when there is none. A path
        // ending in '/' gives an empty name.
        name = slash != nullptr ? slash + 1 : path;
    }
    return name.data();
}

char* TokenizeString(char* text, const char* delimiters, char** next)
{
    // A null text continues from *next. A null next with a null text simply returns null.
    if (text == nullptr)
        text = next != nullptr ? *next : nullptr;
    // *next is cleared first, so once the text ends every following call returns null.
    if (next != nullptr)
        *next = nullptr;
    if (text == nullptr)
        return nullptr;
    if (delimiters == nullptr)
        delimiters = "";

    text += std::strspn(text, delimiters);
    if (*text == '\0')
        return nullptr;

    char* end = text + std::strcspn(text, delimiters);
    // When the token reaches the end of the text, *next stays null. For example, "a,,b" with ","
    // gives "a", then "b", then null.
    if (*end != '\0') {
        *end = '\0';
        if (next != nullptr)
            *next = end + 1;
    }
    return text;
}

char* TrimRightBlanks(char* text, int length)
{
    if (text == nullptr)
        return text;
    if (length == -1) {
        size_t end = std::strlen(text);
        while (end > 0 && text[end - 1] == ' ')
            text[--end] = '\0';
    } else {
        // With an explicit length, bytes from index length - 1 down are zeroed until the first
        // non-blank is reached. A length of 0 or less changes nothing.
        for (int i = length - 1; i >= 0 && text[i] == ' '; --i)
            text[i] = '\0';
    }
    return text;
}
