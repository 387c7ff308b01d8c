#include "library/signature/MimeEnvelope.h"

#include <openssl/ts.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/common/TextUtil.h"
#include "library/core/Log.h"
#include "library/signature/InputLoader.h"
#include "library/signature/RequestInputs.h"

namespace {

// A header line is read in pieces of at most this many bytes; a longer line goes on as a new one.
constexpr size_t MAX_LINE_READ = 1023;
// Header blocks are short; looking further into a stream that is not MIME would only waste time.
constexpr int MAX_HEADER_LINES = 20;
// The stream copies and the header buffer of the writer.
constexpr size_t COPY_BLOCK = 1 << 16;
// BIO_write takes an int: large buffers go out in pieces of this size.
constexpr int64_t WRITE_PIECE = int64_t(1) << 30;

struct MimeParam {
    std::string name;
    std::optional<std::string> value;
};

struct MimeHeader {
    std::string name;
    std::optional<std::string> value;
    std::vector<MimeParam> params;

    const MimeParam* FindParam(std::string_view wanted) const {
        for (const MimeParam& p : params)
            if (p.name == wanted)
                return &p;
        return nullptr;
    }
};

using HeaderBlock = std::vector<MimeHeader>;

const MimeHeader* FindHeader(const HeaderBlock& block, std::string_view wanted) {
    for (const MimeHeader& h : block)
        if (h.name == wanted)
            return &h;
    return nullptr;
}

// Where header lines come from: the loader's stream, or a part held in memory.
class LineSource {
public:
    virtual ~LineSource() = default;
    // The next line, up to and including its LF, at most MAX_LINE_READ bytes; false at the end.
    virtual bool ReadLine(std::string& line) = 0;
};

class BioLines : public LineSource {
public:
    explicit BioLines(BIO* bio) : bio_(bio) {}
    // Byte by byte, so that nothing past the header block is consumed and binary bytes (NUL
    // included) are taken as they are.
    bool ReadLine(std::string& line) override {
        line.clear();
        char c = 0;
        while (line.size() < MAX_LINE_READ && BIO_read(bio_, &c, 1) == 1) {
            line.push_back(c);
            if (c == '\n')
                break;
        }
        return !line.empty();
    }

private:
    BIO* bio_;
};

class MemoryLines : public LineSource {
public:
    MemoryLines(const unsigned char* bytes, size_t length) : bytes_(bytes), length_(length) {}
    bool ReadLine(std::string& line) override {
        line.clear();
        if (pos_ >= length_)
            return false;
        size_t room = std::min(MAX_LINE_READ, length_ - pos_);
        const void* lf = std::memchr(bytes_ + pos_, '\n', room);
        size_t take = lf ? size_t(static_cast<const unsigned char*>(lf) - (bytes_ + pos_)) + 1 : room;
        line.assign(reinterpret_cast<const char*>(bytes_ + pos_), take);
        pos_ += take;
        return true;
    }
    size_t Position() const { return pos_; }

private:
    const unsigned char* bytes_;
    size_t length_;
    size_t pos_ = 0;
};

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}

std::string Lowercase(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// White space around the text goes, then one pair of enclosing double quotes; nothing left
// means absent.
std::optional<std::string> Clean(const std::string& text, bool lower) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (end - begin >= 2 && text[begin] == '"' && text[end - 1] == '"') {
        ++begin;
        --end;
    }
    if (begin == end)
        return std::nullopt;
    std::string out = text.substr(begin, end - begin);
    return lower ? Lowercase(std::move(out)) : out;
}

enum class ScanState { Name, Value, ParamName, ParamValue, Quoted, Comment };

// One line of a header block, added to block (a new header, or parameters of the last one).
void ScanHeaderLine(const std::string& text, HeaderBlock& block) {
    const bool continuation = !block.empty() && IsBlank(static_cast<unsigned char>(text[0]));
    ScanState state = continuation ? ScanState::ParamName : ScanState::Name;
    ScanState beforeComment = ScanState::Value;
    std::string current, headerName, paramName;

    auto makeHeader = [&] {
        block.push_back(MimeHeader{headerName, Clean(current, true), {}});
    };
    auto addParam = [&] {
        std::optional<std::string> name = Clean(paramName, true);
        if (name && !block.empty())
            block.back().params.push_back(MimeParam{*name, Clean(current, false)});
    };

    for (char c : text) {
        switch (state) {
        case ScanState::Name:
            if (c == ':') {
                std::optional<std::string> name = Clean(current, true);
                if (!name)
                    return;
                headerName = *name;
                current.clear();
                state = ScanState::Value;
            } else {
                current.push_back(c);
            }
            break;
        case ScanState::Value:
            if (c == ';') {
                makeHeader();
                current.clear();
                state = ScanState::ParamName;
            } else {
                if (c == '(') {
                    beforeComment = ScanState::Value;
                    state = ScanState::Comment;
                }
                current.push_back(c);
            }
            break;
        case ScanState::ParamName:
            if (c == '=') {
                paramName = current;
                current.clear();
                state = ScanState::ParamValue;
            } else {
                current.push_back(c);
            }
            break;
        case ScanState::ParamValue:
            if (c == ';') {
                addParam();
                current.clear();
                state = ScanState::ParamName;
            } else {
                if (c == '"') {
                    state = ScanState::Quoted;
                } else if (c == '(') {
                    beforeComment = ScanState::ParamValue;
                    state = ScanState::Comment;
                }
                current.push_back(c);
            }
            break;
        case ScanState::Quoted:
            if (c == '"')
                state = ScanState::ParamValue;
            current.push_back(c);
            break;
        case ScanState::Comment:
            if (c == ')')
                state = beforeComment;
            current.push_back(c);
            break;
        }
    }
    if (state == ScanState::Value)
        makeHeader();
    else if (state == ScanState::ParamValue)
        addParam();
}

HeaderBlock ParseHeaderBlock(LineSource& source) {
    HeaderBlock block;
    std::string line;
    for (int count = 1; source.ReadLine(line); ++count) {
        if (count > MAX_HEADER_LINES)
            break;
        const unsigned char first = static_cast<unsigned char>(line[0]);
        if (block.empty() && !std::isalnum(first) && !std::isspace(first))
            break;
        size_t end = line.size();
        while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
            --end;
        if (end == 0)
            break;
        line.resize(end);
        ScanHeaderLine(line, block);
    }
    return block;
}

// The content-type value of a header block, or null.
const std::string* ContentType(const HeaderBlock& block) {
    const MimeHeader* h = FindHeader(block, "content-type");
    return h && h->value ? &*h->value : nullptr;
}

bool IsSignatureOrReplyType(const std::string& type) {
    static const char* const accepted[] = {
        "application/x-pkcs7-signature", "application/pkcs7-signature", "application/timestamp-reply",
        "application/timestamp-replay",  "application/timestamp-response", "application/pkcs7-mime",
    };
    return std::any_of(std::begin(accepted), std::end(accepted), [&](const char* t) { return type == t; });
}

// A part of a multipart body: where it lies in the body.
struct PartSpan {
    size_t begin;
    size_t end;
};

// Splits a multipart body at its boundary. A part runs from the line after its delimiter to the
// line end before the next delimiter, which belongs to that delimiter (RFC 2046); its bytes are
// taken as they are, so binary parts survive. Stops counting past three parts, which is already
// a refusal. false without the closing delimiter.
bool SplitMultipart(const std::vector<unsigned char>& body, const std::string& boundary,
                    std::vector<PartSpan>& parts) {
    const std::string delimiter = "--" + boundary;
    const unsigned char* data = body.data();
    const size_t size = body.size();
    bool inPart = false;
    size_t partBegin = 0;

    for (size_t lineStart = 0; lineStart < size;) {
        const void* lf = std::memchr(data + lineStart, '\n', size - lineStart);
        const size_t lineEnd = lf ? size_t(static_cast<const unsigned char*>(lf) - data) + 1 : size;
        const size_t lineLength = lineEnd - lineStart;
        if (lineLength >= delimiter.size() && std::memcmp(data + lineStart, delimiter.data(), delimiter.size()) == 0) {
            if (inPart) {
                size_t partEnd = lineStart;
                if (partEnd > partBegin && data[partEnd - 1] == '\n')
                    --partEnd;
                if (partEnd > partBegin && data[partEnd - 1] == '\r')
                    --partEnd;
                parts.push_back(PartSpan{partBegin, std::max(partBegin, partEnd)});
                if (parts.size() > 2)
                    return false;
            }
            const size_t after = lineStart + delimiter.size();
            if (lineLength >= delimiter.size() + 2 && data[after] == '-' && data[after + 1] == '-')
                return true;
            inPart = true;
            partBegin = lineEnd;
        }
        lineStart = lineEnd;
    }
    return false;
}

// A new[] copy of the bytes, or null when no memory can be had.
unsigned char* CopyOut(const unsigned char* bytes, size_t length) {
    auto* copy = new (std::nothrow) unsigned char[length ? length : 1];
    if (copy && length)
        std::memcpy(copy, bytes, length);
    return copy;
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<unsigned char>(std::toupper(c));
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Both decoders write at or behind the position they read, so they work in place.
// Base64 decoding that carries an unfinished group from one piece to the next. Writing into the
// bytes being read is safe: the output never overtakes the input.
struct Base64Decoding {
    unsigned group = 0;
    int count = 0;

    size_t Feed(const unsigned char* in, size_t length, unsigned char* out) {
        size_t n = 0;
        for (size_t i = 0; i < length; ++i) {
            int v = Base64Value(in[i]);
            if (v < 0)
                continue;
            group = (group << 6) | unsigned(v);
            if (++count == 4) {
                out[n++] = static_cast<unsigned char>(group >> 16);
                out[n++] = static_cast<unsigned char>(group >> 8);
                out[n++] = static_cast<unsigned char>(group);
                group = 0;
                count = 0;
            }
        }
        return n;
    }
    size_t Finish(unsigned char* out) const {
        if (count == 2) {
            out[0] = static_cast<unsigned char>(group >> 4);
            return 1;
        }
        if (count == 3) {
            out[0] = static_cast<unsigned char>(group >> 10);
            out[1] = static_cast<unsigned char>(group >> 2);
            return 2;
        }
        return 0;
    }
};

size_t DecodeBase64InPlace(unsigned char* bytes, size_t from, size_t to) {
    Base64Decoding decoding;
    size_t out = decoding.Feed(bytes + from, to - from, bytes);
    return out + decoding.Finish(bytes + out);
}

// Quoted-printable from bytes[from, to) into bytes from 0. Unless final, an "=" too near the end
// to be told is left: *used says how far the input was taken.
size_t DecodeQuotedPrintable(unsigned char* bytes, size_t from, size_t to, bool final, size_t* used) {
    size_t out = 0;
    size_t i = from;
    while (i < to) {
        if (bytes[i] != '=') {
            bytes[out++] = bytes[i++];
            continue;
        }
        if (to - i < 3) {
            if (!final)
                break;
            // "=" LF alone: a soft line break of a message kept with Unix line ends.
            if (to - i == 2 && bytes[i + 1] == '\n')
                i += 2;
            i = to;
            break;
        }
        if (bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            i += 3;
        } else if (bytes[i + 1] == '\n') {
            i += 2;
        } else {
            int high = HexValue(bytes[i + 1]), low = HexValue(bytes[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes[out++] = static_cast<unsigned char>(high << 4 | low);
                i += 3;
            } else {
                bytes[out++] = bytes[i++];
            }
        }
    }
    if (used)
        *used = i;
    return out;
}

size_t DecodeQuotedPrintableInPlace(unsigned char* bytes, size_t from, size_t to) {
    return DecodeQuotedPrintable(bytes, from, to, true, nullptr);
}

// The name a header may show for a path: its last component, with what could end the quoted
// text or the header line taken out. The caller's folders are nobody's business downstream.
std::string HeaderFileName(const char* path) {
    std::string name = BaseName(path);
    std::erase_if(name, [](char c) { return c == '"' || c == '\\' || c == '\r' || c == '\n'; });
    return name;
}

// Writes all of bytes; false on a short write.
bool WriteAll(BIO* out, const void* bytes, int64_t length, int64_t& count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (length > 0) {
        int piece = int(std::min(length, WRITE_PIECE));
        if (BIO_write(out, p, piece) != piece)
            return false;
        p += piece;
        length -= piece;
        count += piece;
    }
    return true;
}

bool WriteText(BIO* out, const std::string& text, int64_t& count) {
    return WriteAll(out, text.data(), int64_t(text.size()), count);
}

// The DER of a TimeStampResp granting `token`: SEQUENCE { PKIStatusInfo { 0 }, token }. Built
// around the token's own encoding so that the token is only read, never taken over.
bool EncodeGrantedReply(PKCS7* token, std::vector<unsigned char>& der) {
    unsigned char* tokenDer = nullptr;
    int tokenLength = i2d_PKCS7(token, &tokenDer);
    if (tokenLength <= 0)
        return false;
    static const unsigned char grantedStatus[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    const size_t contentLength = sizeof grantedStatus + size_t(tokenLength);
    der.clear();
    der.push_back(0x30);
    if (contentLength < 0x80) {
        der.push_back(static_cast<unsigned char>(contentLength));
    } else {
        unsigned char lengthBytes[sizeof(size_t)];
        int n = 0;
        for (size_t v = contentLength; v; v >>= 8)
            lengthBytes[n++] = static_cast<unsigned char>(v);
        der.push_back(static_cast<unsigned char>(0x80 | n));
        while (n)
            der.push_back(lengthBytes[--n]);
    }
    der.insert(der.end(), grantedStatus, grantedStatus + sizeof grantedStatus);
    der.insert(der.end(), tokenDer, tokenDer + tokenLength);
    OPENSSL_free(tokenDer);
    return true;
}

// The file at path copied to out: the very bytes the token stamps (its message imprint), or none,
// when the file changed since it was stamped (the request is told).
bool CopyStampedFile(BIO* out, const char* path, PKCS7* token, int64_t& count) {
    std::unique_ptr<BIO, int (*)(BIO*)> file(OpenInputStream(path, -1, nullptr), BIO_free);
    std::unique_ptr<TS_TST_INFO, void (*)(TS_TST_INFO*)> info(PKCS7_to_TS_TST_INFO(token), TS_TST_INFO_free);
    TS_MSG_IMPRINT* imprint = info ? TS_TST_INFO_get_msg_imprint(info.get()) : nullptr;
    const EVP_MD* md = imprint ? EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm) : nullptr;
    if (!file || !md)
        return false;
    const ASN1_OCTET_STRING* stamped = TS_MSG_IMPRINT_get_msg(imprint);
    const std::vector<unsigned char> digest(stamped->data, stamped->data + stamped->length);
    return WriteAsBefore(out, md, digest, [&](BIO* through) {
        unsigned char block[COPY_BLOCK];
        int got;
        while ((got = BIO_read(file.get(), block, sizeof block)) > 0)
            if (!WriteAll(through, block, int64_t(got), count))
                return false;
        return got == 0;
    });
}

}  // namespace

int64_t WriteM7m(BIO* out, PKCS7* token, const unsigned char* input, int64_t inputLength, const char* outputPath,
                 const std::string& boundary) {
    if (!out || !token || !input)
        return 0;
    const bool inputIsFile = inputLength <= 0;
    const char* inputPath = reinterpret_cast<const char*>(input);

    int kind = 0;
    if (LoadPkcs7Input(input, inputIsFile ? 0 : inputLength, nullptr, nullptr, nullptr, nullptr, &kind, nullptr) != 0)
        kind = INPUT_KIND_NONE;

    std::string text;
    text.reserve(COPY_BLOCK);
    text += "Mime-Version: 1.0\r\n";
    text += "Content-Type: multipart/mixed;\r\n";
    text += "  boundary=\"" + boundary + "\"\r\n";
    text += "\r\n";
    text += "--" + boundary + "\r\n";
    text += kind == INPUT_KIND_SIGNED ? "Content-Type: application/pkcs7-mime; smime-type=signed-data\r\n"
                      : "Content-Type: application/octet-stream\r\n";
    text += "Content-Transfer-Encoding: binary\r\n";
    text += "Content-Disposition: attachment; filename=\"" +
            (inputIsFile ? HeaderFileName(inputPath) : std::string("unnamed.p7m")) + "\"\r\n";
    text += "Content-Description: Signed envelope\r\n";
    text += "\r\n";

    int64_t count = 0;
    if (!WriteText(out, text, count))
        return 0;
    if (inputIsFile) {
        if (!CopyStampedFile(out, inputPath, token, count)) {
            WriteLog(LOG_LEVEL_ERROR, 0, "m7m: impossibile leggere il file %s", HeaderFileName(inputPath).c_str());
            return 0;
        }
    } else if (!WriteAll(out, input, inputLength, count)) {
        return 0;
    }

    text = "\r\n--" + boundary + "\r\n";
    text += "Content-Type: application/timestamp-reply\r\n";
    text += "Content-Transfer-Encoding: base64\r\n";
    text += "Content-Disposition: attachment; filename=\"" + HeaderFileName(outputPath ? outputPath : "") + "\"\r\n";
    text += "Content-Description: time-stamp response\r\n";
    text += "\r\n";
    if (!WriteText(out, text, count))
        return 0;

    std::vector<unsigned char> reply;
    if (!EncodeGrantedReply(token, reply))
        return 0;
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64)
        return 0;
    BIO_push(b64, out);
    int64_t replyCount = 0;
    bool written = WriteAll(b64, reply.data(), int64_t(reply.size()), replyCount) && BIO_flush(b64) == 1;
    BIO_pop(b64);
    BIO_free(b64);
    if (!written)
        return 0;

    if (!WriteText(out, "\r\n--" + boundary + "--\r\n", count))
        return 0;
    return count + 1;
}

namespace {

// Where the body of a message's second part (length bytes at second) lies, without the line ends
// at its end: false unless its type is a signature's or a time-stamp reply's.
bool SecondPartBody(const unsigned char* second, size_t length, size_t* bodyBegin, size_t* bodyEnd) {
    MemoryLines lines(second, length);
    const HeaderBlock headers = ParseHeaderBlock(lines);
    const std::string* type = ContentType(headers);
    if (!type || !IsSignatureOrReplyType(*type))
        return false;
    *bodyBegin = lines.Position();
    *bodyEnd = length;
    while (*bodyEnd > *bodyBegin && (second[*bodyEnd - 1] == '\r' || second[*bodyEnd - 1] == '\n'))
        --*bodyEnd;
    return true;
}

// The lines of a stream, each seen by its start: its first bytes, where it begins and ends, and
// the two bytes before its end. Lines of any length pass through a block of fixed size.
class LineScan {
public:
    LineScan(BIO* in, int64_t offset) : in_(in), offset_(offset), block_(1 << 16) {}
    bool Next(size_t keep, std::string& head, int64_t* begin, int64_t* end, unsigned char last[2]) {
        head.clear();
        last[0] = last[1] = 0;
        *begin = offset_;
        for (;;) {
            if (at_ == filled_) {
                const int got = BIO_read(in_, block_.data(), int(block_.size()));
                if (got <= 0)
                    break;
                at_ = 0;
                filled_ = size_t(got);
            }
            const void* lf = std::memchr(block_.data() + at_, '\n', filled_ - at_);
            const size_t stop = lf ? size_t(static_cast<const unsigned char*>(lf) - block_.data()) + 1 : filled_;
            const size_t piece = stop - at_;
            if (head.size() < keep)
                head.append(reinterpret_cast<const char*>(block_.data() + at_), std::min(keep - head.size(), piece));
            last[0] = piece >= 2 ? block_[stop - 2] : last[1];
            last[1] = block_[stop - 1];
            offset_ += int64_t(stop - at_);
            at_ = stop;
            if (lf)
                break;
        }
        *end = offset_;
        return *end > *begin;
    }

private:
    BIO* in_;
    int64_t offset_;
    std::vector<unsigned char> block_;
    size_t at_ = 0;
    size_t filled_ = 0;
};

}  // namespace

bool LocateMimeParts(BIO* in, int64_t maxSecondPart, std::string* secondBody, int64_t* firstBegin,
                     int64_t* firstEnd) {
    if (!in)
        return false;
    BioLines lines(in);
    HeaderBlock message = ParseHeaderBlock(lines);
    const std::string* type = ContentType(message);
    if (!type || type->rfind("multipart/", 0) != 0)
        return false;
    const MimeParam* boundary = FindHeader(message, "content-type")->FindParam("boundary");
    if (!boundary || !boundary->value)
        return false;
    const int64_t bodyStart = BIO_tell(in);
    if (bodyStart < 0)
        return false;

    // As SplitMultipart over the body, by offsets.
    const std::string delimiter = "--" + *boundary->value;
    LineScan scan(in, bodyStart);
    std::vector<std::pair<int64_t, int64_t>> parts;
    bool inPart = false, closed = false;
    int64_t partBegin = 0;
    unsigned char before[2] = {0, 0};
    std::string head;
    int64_t begin = 0, end = 0;
    unsigned char last[2];
    while (!closed && scan.Next(delimiter.size() + 2, head, &begin, &end, last)) {
        if (head.size() >= delimiter.size() && head.compare(0, delimiter.size(), delimiter) == 0) {
            if (inPart) {
                int64_t partEnd = begin;
                // The bytes just before this line are the last of the line before.
                if (partEnd > partBegin && before[1] == '\n') {
                    --partEnd;
                    if (partEnd > partBegin && before[0] == '\r')
                        --partEnd;
                } else if (partEnd > partBegin && before[1] == '\r') {
                    --partEnd;
                }
                parts.emplace_back(partBegin, std::max(partBegin, partEnd));
                if (parts.size() > 2)
                    return false;
            }
            if (head.size() >= delimiter.size() + 2 && head[delimiter.size()] == '-' &&
                head[delimiter.size() + 1] == '-') {
                closed = true;
                break;
            }
            inPart = true;
            partBegin = end;
        }
        before[0] = last[0];
        before[1] = last[1];
    }
    if (!closed || parts.size() != 2)
        return false;

    const int64_t secondLength = parts[1].second - parts[1].first;
    if (secondLength > maxSecondPart || BIO_seek(in, parts[1].first) < 0)
        return false;
    std::vector<unsigned char> second(size_t(secondLength) + 1);
    if (secondLength > 0 && BIO_read(in, second.data(), int(secondLength)) != int(secondLength))
        return false;
    size_t bodyBegin = 0, bodyEnd = 0;
    if (!SecondPartBody(second.data(), size_t(secondLength), &bodyBegin, &bodyEnd))
        return false;
    secondBody->assign(reinterpret_cast<const char*>(second.data()) + bodyBegin, bodyEnd - bodyBegin);
    *firstBegin = parts[0].first;
    *firstEnd = parts[0].second;
    return true;
}

int ParseMime(BIO* in, unsigned char** part2, int64_t* part2Len, unsigned char** part1, int64_t* part1Len) {
    if (!in)
        return 0;
    BioLines lines(in);
    HeaderBlock message = ParseHeaderBlock(lines);
    const std::string* type = ContentType(message);
    if (!type || type->rfind("multipart/", 0) != 0)
        return 0;
    const MimeHeader* contentType = FindHeader(message, "content-type");
    const MimeParam* boundary = contentType->FindParam("boundary");
    if (!boundary || !boundary->value)
        return 0;

    std::vector<unsigned char> body;
    unsigned char block[16384];
    int got;
    while ((got = BIO_read(in, block, sizeof block)) > 0)
        body.insert(body.end(), block, block + got);

    std::vector<PartSpan> parts;
    if (!SplitMultipart(body, *boundary->value, parts) || parts.size() != 2)
        return 0;

    const unsigned char* second = body.data() + parts[1].begin;
    size_t bodyBegin = 0, bodyEnd = 0;
    if (!SecondPartBody(second, parts[1].end - parts[1].begin, &bodyBegin, &bodyEnd))
        return 0;

    unsigned char* out2 = nullptr;
    unsigned char* out1 = nullptr;
    int64_t length1 = 0;
    if (part2 && !(out2 = CopyOut(second + bodyBegin, bodyEnd - bodyBegin)))
        return 0;
    if (part1) {
        length1 = int64_t(parts[0].end - parts[0].begin);
        out1 = CopyOut(body.data() + parts[0].begin, size_t(length1));
        if (!out1) {
            delete[] out2;
            return 0;
        }
        DecodeMimePart(out1, &length1);
    }
    if (part2) {
        *part2 = out2;
        if (part2Len)
            *part2Len = int64_t(bodyEnd - bodyBegin);
    }
    if (part1) {
        *part1 = out1;
        if (part1Len)
            *part1Len = length1;
    }
    return 1;
}

bool MimePartBody(const unsigned char* head, int64_t headLength, int64_t* bodyBegin, std::string* encoding) {
    if (!head || headLength <= 0)
        return false;
    MemoryLines lines(head, size_t(headLength));
    HeaderBlock headers = ParseHeaderBlock(lines);
    const MimeHeader* encodingHeader = FindHeader(headers, "content-transfer-encoding");
    if (!ContentType(headers) || !encodingHeader || !encodingHeader->value)
        return false;
    *bodyBegin = int64_t(lines.Position());
    *encoding = *encodingHeader->value;
    return true;
}

int64_t DecodeMimePart(unsigned char* part, int64_t* length) {
    if (!part || !length || *length <= 0)
        return length ? *length : 0;
    const size_t size = size_t(*length);
    int64_t begin = 0;
    std::string encoding;
    if (!MimePartBody(part, *length, &begin, &encoding))
        return *length;

    const size_t bodyBegin = size_t(begin);
    size_t decoded;
    if (encoding == "base64") {
        decoded = DecodeBase64InPlace(part, bodyBegin, size);
    } else if (encoding == "quoted-printable") {
        decoded = DecodeQuotedPrintableInPlace(part, bodyBegin, size);
    } else {
        decoded = size - bodyBegin;
        std::memmove(part, part + bodyBegin, decoded);
    }
    *length = int64_t(decoded);
    return *length;
}

bool DecodeMimeBody(const std::string& encoding, BIO* in, BIO* out) {
    constexpr size_t PIECE = 1 << 16;
    std::vector<unsigned char> buffer(PIECE + 2), decoded(PIECE + 2);
    Base64Decoding base64;
    size_t kept = 0;  // quoted-printable bytes held back from the piece before
    auto put = [out](const unsigned char* bytes, size_t n) {
        return n == 0 || BIO_write(out, bytes, int(n)) == int(n);
    };
    for (;;) {
        const int got = BIO_read(in, buffer.data() + kept, int(PIECE));
        const size_t have = kept + size_t(std::max(got, 0));
        const bool final = got <= 0;
        const unsigned char* plain = buffer.data();
        size_t n = have;
        kept = 0;
        if (encoding == "base64") {
            // Into a buffer of its own: a group begun in the piece before completes ahead of
            // what is read.
            n = base64.Feed(buffer.data(), have, decoded.data());
            if (final)
                n += base64.Finish(decoded.data() + n);
            plain = decoded.data();
        } else if (encoding == "quoted-printable") {
            size_t used = 0;
            n = DecodeQuotedPrintable(buffer.data(), 0, have, final, &used);
            if (!put(buffer.data(), n))
                return false;
            kept = have - used;
            std::memmove(buffer.data(), buffer.data() + used, kept);
            n = 0;
        }
        if (!put(plain, n))
            return false;
        if (final)
            return got == 0;
    }
}

std::string MimeAttachmentName(const void* data, int64_t dataLen) {
    if (dataLen > 0)
        return "smime.txt";
    std::string name = BaseName(static_cast<const char*>(data));
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
    return name;
}

std::string MimeAttachmentHeaders(const std::string& name) {
    return "Content-Type: application/octet-stream;\r\n name=" + name +
           "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n filename=" + name +
           "\r\n\r\n";
}
