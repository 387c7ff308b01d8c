/*
 * Static helpers that map file, base64, hexadecimal, INI and registry work onto platform calls or
 * CBase64Coder, returning 0 for success and -1, 1 or 2 for the failures each one names;
 * hexadecimal text is converted by hand here.
 */
#include "clientkit/core/Utility.h"

#include <algorithm>
#include <cstdio>

#include "clientkit/core/Base64Coder.h"
#include "platform/AtomicFile.h"
#include "platform/IniFile.h"

namespace clientkit {

namespace {
// Any character that is not a hexadecimal digit gives -1, which HexToBytes turns into its own -1
// result.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

int CUtility::ReadFileToBuffer(const std::string& path, std::vector<unsigned char>& out)
{
    std::string content;
    // An empty path is refused before any read; on failure out is left as it was.
    if (path.empty() || !platform::ReadWholeFile(path, &content)) return -1;
    out.assign(content.begin(), content.end());
    return 0;
}

int CUtility::WriteBufferToFile(const std::string& path, const unsigned char* data, int64_t length, bool append)
{
    // A negative length, or a null pointer with bytes to write, is refused; a null pointer with
    // length 0 writes an empty file or appends nothing.
    if (path.empty() || length < 0 || (length > 0 && !data)) return -1;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size_t(length));
    if (!append) return platform::WriteFileAtomically(path, bytes) ? 0 : -1;
    FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return -1;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The result of fclose counts too, since buffered bytes can still fail to be written when the
    // file is closed; both checks must pass for 0.
    return std::fclose(file) == 0 && written ? 0 : -1;
}

int CUtility::Base64EncodeBuffer(const unsigned char* data, int64_t length, std::string& text)
{
    CBase64Coder coder;
    coder.Encode(data, length);
    // The text takes its length from the coder rather than from a terminator; this helper always
    // returns 0.
    text.assign(coder.EncodedText(), size_t(coder.TextLength()));
    return 0;
}

int CUtility::Base64DecodeBuffer(const char* text, int64_t length, std::vector<unsigned char>& data)
{
    CBase64Coder coder;
    // On a refused text, data is left untouched.
    if (!coder.Decode(reinterpret_cast<const unsigned char*>(text), length)) return -1;
    data.assign(coder.DecodedData(), coder.DecodedData() + coder.DataLength());
    return 0;
}

std::string CUtility::BytesToHex(const unsigned char* data, int64_t count, bool reverse, char separator)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    for (int64_t i = 0; i < count; ++i) {
        // High nibble first, so byte 0xA5 gives "A5"; bytes {0x01, 0xFF} with separator ':' give
        // "01:FF:", with a separator after the last byte too, and with reverse that becomes
        // ":FF:10".
        text += DIGITS[data[i] >> 4];
        text += DIGITS[data[i] & 0x0F];
        if (separator) text += separator;
    }
    if (reverse) std::reverse(text.begin(), text.end());
    return text;
}

int CUtility::HexToBytes(const std::string& text, std::vector<unsigned char>& data, bool reverse, char separator)
{
    // Cleared first, so after a -1 return data holds the bytes decoded before the bad character.
    data.clear();
    // The first digit of a pair waits here, -1 between pairs: "A5B" gives {0xA5}, and the lone
    // trailing B is dropped when the loop ends.
    int high = -1;
    for (char c : text) {
        if (separator && c == separator) continue;
        const int value = HexValue(c);
        if (value < 0) return -1;
        if (high < 0) {
            high = value;
        } else {
            data.push_back(static_cast<unsigned char>(high << 4 | value));
            high = -1;
        }
    }
    if (reverse) std::reverse(data.begin(), data.end());
    return 0;
}

std::string CUtility::ReadIniString(const std::string& section, const std::string& key, const std::string& file)
{
    // A zeroed 4096-byte buffer with an empty default, so a missing key reads as an empty string;
    // whatever is read is bounded by this buffer.
    char value[4096] = {};
    platform::IniGetString(file, section, key, "", value, sizeof value);
    return value;
}

int CUtility::WriteIniString(const std::string& value, const std::string& section, const std::string& key,
                             const std::string& file)
{
    return platform::IniWriteString(file, section, key, value.c_str()) ? 0 : -1;
}

int CUtility::ReadRegistryValue(platform::Hive hive, const std::string& key, const std::string& name,
                                std::vector<unsigned char>& data)
{
    // 1 and 2 tell a missing key apart from a missing or oversized value.
    if (!platform::RegKeyExists(hive, key)) return 1;
    const auto value = platform::RegGetValue(hive, key, name);
    // A value larger than 4096 bytes is refused like a missing one, and data is left unchanged.
    if (!value || value->data.size() > 4096) return 2;
    data = value->data;
    return 0;
}

int CUtility::WriteRegistryValue(platform::Hive hive, const std::string& key, const std::string& name,
                                 platform::RegType type, const unsigned char* data, int64_t length)
{
    // A negative length counts as zero bytes, so nothing is read from data.
    const std::vector<unsigned char> bytes(data, data + (length > 0 ? length : 0));
    bool written = false;
    switch (type) {
    case platform::RegType::Text:
        written = platform::RegSetText(hive, key, name, std::string(bytes.begin(), bytes.end()));
        break;
    case platform::RegType::Dword:
        // A DWORD needs exactly four bytes, read little-endian: {0x01, 0, 0, 0} writes 1. The cast
        // on the top byte keeps the shift out of signed int; any other size writes nothing and
        // returns 2.
        if (bytes.size() == 4)
            written = platform::RegSetDword(hive, key, name,
                                            bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24);
        break;
    case platform::RegType::Binary:
        written = platform::RegSetBinary(hive, key, name, bytes);
        break;
    }
    return written ? 0 : 2;
}

QString CUtility::AnsiToBstr(const char* text, int64_t length)
{
    // A null pointer gives a null QString.
    return text ? QString::fromUtf8(text, qsizetype(length)) : QString();
}

std::string CUtility::WideToAnsi(const QString& text)
{
    // toStdString yields UTF-8, the counterpart of AnsiToBstr.
    return text.toStdString();
}

}  // namespace clientkit
