// Base64 (RFC 4648 alphabet and padding, no line breaks) of the certificates in reports. A coder
// keeps its buffers: a second coding no larger than the first allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace clientkit {

class CBase64Coder {
public:
    virtual ~CBase64Coder() = default;

    virtual void Encode(const char* text);
    virtual void Encode(const unsigned char* data, int64_t length);
    // Whitespace is skipped. Text with a character outside the alphabet, or with '=' anywhere but
    // as the last one or two characters of a group-aligned text, is refused: false, nothing
    // decoded.
    virtual bool Decode(const char* text);
    virtual bool Decode(const unsigned char* text, int64_t length);

    // The result, followed by zero bytes.
    const unsigned char* DecodedData() const { return data_.data(); }
    const char* EncodedText() const { return reinterpret_cast<const char*>(text_.data()); }
    int64_t DataLength() const { return dataLength_; }
    int64_t TextLength() const { return textLength_; }

protected:
    virtual void AllocTextBuffer(int64_t size);
    virtual void AllocDataBuffer(int64_t size);
    virtual void SetTextInput(const unsigned char* text, int64_t length);
    virtual void SetDataInput(const unsigned char* data, int64_t length);
    virtual bool IsWhitespace(unsigned char c) const;

private:
    std::vector<unsigned char> data_;
    std::vector<unsigned char> text_;
    int64_t dataLength_ = 0;
    int64_t textLength_ = 0;
};

}  // namespace clientkit
