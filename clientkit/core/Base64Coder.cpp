/*
 * Encodes bytes to Base64 text and decodes it back, each coder refilling the same data and text
 * buffers in both directions. Encode copies its input into the data buffer and writes four
 * characters per three bytes. Decode packs the non-whitespace characters into the text buffer,
 * checks padding and alphabet, then writes up to three bytes per four characters into the data
 * buffer, which stays zeroed past the result.
 */
#include "clientkit/core/Base64Coder.h"

#include <array>
#include <cstring>

namespace clientkit {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Table values below 64 are digit values. These two mark everything else, and Decode's scan
// refuses any value at or above NOT_BASE64, so an '=' in the body fails too.
constexpr unsigned char NOT_BASE64 = 254;
constexpr unsigned char PAD = 255;

// Each character of the alphabet also with its top bit set, as the reports' older writers sent.
const std::array<unsigned char, 256>& DecodeTable()
{
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t;
        t.fill(NOT_BASE64);
        for (unsigned char v = 0; v < 64; ++v) {
            const auto c = static_cast<unsigned char>(ALPHABET[v]);
            t[c] = v;
            t[c + 128] = v;
        }
        t['='] = PAD;
        t['=' + 128] = PAD;
        return t;
    }();
    return table;
}

// Buffers grow in whole 4 KiB blocks with one to spare.
void Grow(std::vector<unsigned char>& buffer, int64_t size)
{
    if (size < 0) size = 0;
    if (size_t(size) >= buffer.size() || buffer.empty()) buffer.assign((size_t(size) / 4096 + 1) * 4096, 0);
    else std::fill(buffer.begin(), buffer.end(), 0);
}

}  // namespace

void CBase64Coder::AllocTextBuffer(int64_t size)
{
    Grow(text_, size);
    textLength_ = 0;
}

void CBase64Coder::AllocDataBuffer(int64_t size)
{
    Grow(data_, size);
    dataLength_ = 0;
}

bool CBase64Coder::IsWhitespace(unsigned char c) const
{
    return (c >= 7 && c <= 13) || c == 32;
}

void CBase64Coder::SetTextInput(const unsigned char* text, int64_t length)
{
    AllocTextBuffer(length);
    // Only non-whitespace characters are kept, packed from the start, so later steps see no gaps
    // and textLength_ counts just the kept ones.
    for (int64_t i = 0; i < length; ++i)
        if (!IsWhitespace(text[i])) text_[size_t(textLength_++)] = text[i];
}

void CBase64Coder::SetDataInput(const unsigned char* data, int64_t length)
{
    AllocDataBuffer(length);
    if (length > 0) std::memcpy(data_.data(), data, size_t(length));
    dataLength_ = length;
}

void CBase64Coder::Encode(const char* text)
{
    if (text) Encode(reinterpret_cast<const unsigned char*>(text), int64_t(std::strlen(text)));
}

void CBase64Coder::Encode(const unsigned char* data, int64_t length)
{
    SetDataInput(data, length);
    // Four characters per three bytes never exceed 2 * length + 4, and Grow leaves zeros after
    // them, so EncodedText ends in a zero.
    AllocTextBuffer(2 * length + 4);
    unsigned char* out = text_.data();
    for (int64_t i = 0; i < length; i += 3) {
        const int64_t left = length - i;
        const unsigned b0 = data_[size_t(i)];
        const unsigned b1 = left > 1 ? data_[size_t(i + 1)] : 0;
        const unsigned b2 = left > 2 ? data_[size_t(i + 2)] : 0;
        out[textLength_++] = ALPHABET[b0 >> 2];
        out[textLength_++] = ALPHABET[((b0 << 4) | (b1 >> 4)) & 0x3F];
        // Example: the single byte 0x4D gives digits 19 and 16, "TQ", then two '=' for the two
        // missing bytes.
        out[textLength_++] = left > 1 ? ALPHABET[((b1 << 2) | (b2 >> 6)) & 0x3F] : '=';
        out[textLength_++] = left > 2 ? ALPHABET[b2 & 0x3F] : '=';
    }
}

bool CBase64Coder::Decode(const char* text)
{
    return text ? Decode(reinterpret_cast<const unsigned char*>(text), int64_t(std::strlen(text))) : false;
}

bool CBase64Coder::Decode(const unsigned char* text, int64_t length)
{
    const auto& table = DecodeTable();
    SetTextInput(text, length);
    AllocDataBuffer(length);
    // At most two trailing '=' are taken as padding; a third stays in the body and is refused by
    // the scan below.
    int64_t body = textLength_;
    while (body > 0 && table[text_[size_t(body - 1)]] == PAD && textLength_ - body < 2) --body;
    const int64_t padding = textLength_ - body;
    // Padding only closes the last group, and leaves at least two characters in it.
    if (padding > 0 && (textLength_ % 4 != 0 || body % 4 < 2)) return false;
    for (int64_t i = 0; i < body; ++i)
        if (table[text_[size_t(i)]] >= NOT_BASE64) return false;

    unsigned char* out = data_.data();
    // A short last group yields one byte fewer than its characters: "TQ==" leaves body 2 and one
    // byte, unpadded "TQ" gives the same, and a lone leftover character gives none.
    for (int64_t i = 0; i < body; i += 4) {
        const int64_t chars = std::min<int64_t>(4, body - i);
        unsigned c[4] = {0, 0, 0, 0};
        for (int64_t k = 0; k < chars; ++k) c[k] = table[text_[size_t(i + k)]];
        // Characters missing from a short group count as 0, and the casts drop bits shifted past
        // eight.
        const unsigned char bytes[3] = {static_cast<unsigned char>((c[0] << 2) | ((c[1] >> 4) & 3)),
                                        static_cast<unsigned char>((c[1] << 4) | ((c[2] >> 2) & 0x0F)),
                                        static_cast<unsigned char>((c[2] << 6) | (c[3] & 0x3F))};
        for (int64_t k = 0; k + 1 < chars; ++k) out[dataLength_++] = bytes[k];
    }
    return true;
}

}  // namespace clientkit
