// Reading an Entrust archive into a PKCS#7 object. Everything is sized from the archive itself:
// no field, key, vector or signature has a fixed room.
#include "library/signature/EntrustFile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "library/core/Log.h"

// DER templates for the archive's file-name record, its entry and the whole file;
// IMPLEMENT_ASN1_FUNCTIONS gives each one its new, free, d2i and i2d functions.
ASN1_SEQUENCE(ASN1_ENTFILENAME) = {
    ASN1_SIMPLE(ASN1_ENTFILENAME, enumer, ASN1_ENUMERATED),
    ASN1_SIMPLE(ASN1_ENTFILENAME, name1, ASN1_OCTET_STRING),
    ASN1_SIMPLE(ASN1_ENTFILENAME, name2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ASN1_ENTFILENAME)
IMPLEMENT_ASN1_FUNCTIONS(ASN1_ENTFILENAME)

ASN1_SEQUENCE(ASN1_ENTFILEATTR) = {
    ASN1_SIMPLE(ASN1_ENTFILEATTR, filename, ASN1_ENTFILENAME),
    ASN1_SIMPLE(ASN1_ENTFILEATTR, val1, ASN1_ANY),
    ASN1_SIMPLE(ASN1_ENTFILEATTR, attrib, ASN1_ANY),
} ASN1_SEQUENCE_END(ASN1_ENTFILEATTR)
IMPLEMENT_ASN1_FUNCTIONS(ASN1_ENTFILEATTR)

ASN1_SEQUENCE(ASN1_ENTFILE) = {
    ASN1_SIMPLE(ASN1_ENTFILE, ver, ASN1_INTEGER),
    ASN1_SIMPLE(ASN1_ENTFILE, filestr, ASN1_ENTFILEATTR),
    ASN1_SIMPLE(ASN1_ENTFILE, val1, ASN1_INTEGER),
    ASN1_SIMPLE(ASN1_ENTFILE, val2, ASN1_INTEGER),
    ASN1_SIMPLE(ASN1_ENTFILE, val3, ASN1_ANY),
} ASN1_SEQUENCE_END(ASN1_ENTFILE)
IMPLEMENT_ASN1_FUNCTIONS(ASN1_ENTFILE)

namespace {

// The archive is read in lines of at most this many bytes; a longer line goes on as a new one.
constexpr size_t MAX_LINE_READ = 255;
// Recipients beyond these are read and dropped.
constexpr size_t MAX_RECIPIENTS = 10;
// A value line of a Key-Info or MIC-Info field is at least this long, but for the last one.
constexpr size_t FULL_VALUE_LINE = 65;

// Markers are matched as prefixes of a line, so any text after them on the same line is ignored.
const char ARCHIVE_START[] = "[ENTRUST ARCHIVE START]";
const char FILE_START[] = "[ENTRUST FILE START]";
const char HEADER_START[] = "[ENTRUST HEADER START]";
const char HEADER_END[] = "[ENTRUST HEADER END]";
const char FILE_END[] = "[ENTRUST FILE END]";
// The raw body ends before the CRLF that precedes the end marker, so that CRLF is not part of the
// body.
const char RAW_BODY_END[] = "\r\n[ENTRUST FILE END]";

// Deleters for unique_ptr, so that every early return frees whatever was built.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct IntegerFree {
    void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, IntegerFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using Bytes = std::vector<unsigned char>;

// A line shorter than the prefix never matches, because substr then yields the whole shorter line.
bool StartsWith(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

// Case-insensitive prefix test, used for the file end marker of a base64 body.
bool StartsWithAnyCase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A line opening with a space or tab is a value line of the field before it.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The text without the line end (and any CR or LF before it).
std::string_view WithoutLineEnd(std::string_view line) {
    // Any run of CR and LF at the end is removed: "AB\r\n" gives "AB".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The field's value: what follows "Name:", without the blanks after the colon.
std::string_view FieldValue(std::string_view line, std::string_view name) {
    // The caller has already matched the name with StartsWith. Only leading blanks are dropped;
    // trailing ones stay in the value.
    std::string_view value = WithoutLineEnd(line.substr(name.size()));
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
        value.remove_prefix(1);
    return value;
}

// The comma-separated item `index` of a field value, trimmed.
std::string_view Item(std::string_view value, size_t index) {
    // Skips index commas: "DES-CBC, 0A1B" with index 1 gives "0A1B", and an index past the last
    // comma gives an empty view.
    for (size_t i = 0; i < index; ++i) {
        size_t comma = value.find(',');
        if (comma == std::string_view::npos)
            return {};
        value.remove_prefix(comma + 1);
    }
    return Trim(value.substr(0, value.find(',')));
}

// Splits the archive bytes into lines. It keeps a reference, so the bytes must outlive the reader.
class LineReader {
public:
    explicit LineReader(const Bytes& bytes) : bytes_(bytes) {}
    // The next line, up to and including its LF, at most MAX_LINE_READ bytes; false at the end.
    bool Read(std::string& line) {
        if (pos_ >= bytes_.size())
            return false;
        const size_t room = std::min(MAX_LINE_READ, bytes_.size() - pos_);
        const auto* start = bytes_.data() + pos_;
        const void* lf = std::memchr(start, '\n', room);
        // A 300-byte run without an LF comes back as 255 bytes, then the remaining 45 with the LF;
        // callers see these as separate lines.
        const size_t take = lf ? size_t(static_cast<const unsigned char*>(lf) - start) + 1 : room;
        line.assign(reinterpret_cast<const char*>(start), take);
        pos_ += take;
        return true;
    }
    size_t Position() const { return pos_; }
    // Clamped to the end of the bytes, after which Read returns false.
    void Seek(size_t pos) { pos_ = std::min(pos, bytes_.size()); }

private:
    const Bytes& bytes_;
    size_t pos_ = 0;
};

// Base64 decoding that can be finished and begun anew (a body of several independent runs).
class Base64Decoder {
public:
    // If the context cannot be created, Update and Finish return false.
    Base64Decoder() : ctx_(EVP_ENCODE_CTX_new()) {
        if (ctx_)
            EVP_DecodeInit(ctx_);
    }
    ~Base64Decoder() { EVP_ENCODE_CTX_free(ctx_); }
    Base64Decoder(const Base64Decoder&) = delete;
    Base64Decoder& operator=(const Base64Decoder&) = delete;

    bool Update(std::string_view text, Bytes& out) {
        if (!ctx_)
            return false;
        while (!text.empty()) {
            // Input is fed in pieces of at most 1 MiB so that the length fits the int OpenSSL
            // takes.
            const int piece = int(std::min<size_t>(text.size(), 1 << 20));
            const size_t at = out.size();
            // Never more bytes out than characters in, plus what the context held back.
            out.resize(at + size_t(piece) + 80);
            int written = 0;
            if (EVP_DecodeUpdate(ctx_, out.data() + at, &written,
                                 reinterpret_cast<const unsigned char*>(text.data()), piece) < 0)
                return false;
            // Shrinks back to the bytes actually written.
            out.resize(at + size_t(written));
            text.remove_prefix(size_t(piece));
        }
        return true;
    }
    bool Finish(Bytes& out) {
        if (!ctx_)
            return false;
        unsigned char tail[80];
        int written = 0;
        // EVP_DecodeFinal returns -1 on bad input; the bytes it flushed are kept either way.
        bool ok = EVP_DecodeFinal(ctx_, tail, &written) >= 0;
        out.insert(out.end(), tail, tail + written);
        // Reinitialised so that the next Update starts a fresh run, as ReadBody needs after two
        // empty lines.
        EVP_DecodeInit(ctx_);
        return ok;
    }

private:
    EVP_ENCODE_CTX* ctx_;
};

// One-shot decoding of a whole text as a single run.
bool DecodeBase64(std::string_view text, Bytes& out) {
    Base64Decoder decoder;
    return decoder.Update(text, out) && decoder.Finish(out);
}

// One recipient: the issuer name and serial that identify its certificate, and the decoded
// Key-Info value, which AddRecipient stores as the encrypted key.
struct Recipient {
    NamePtr issuer;
    IntegerPtr serial;
    Bytes key;
};

// What the header says, gathered while reading it.
struct ArchiveHeader {
    int mode = 0;  // 1 signed, 2 encrypted
    // Cipher and vector come from DEK-Info; the vector's length is checked only in BuildEncrypted.
    const EVP_CIPHER* cipher = nullptr;
    Bytes iv;
    bool compressed = false;
    std::vector<Recipient> recipients;
    // Signer, digest and signature come from a MIC-Info block; signed_ is set only when all three
    // were read.
    X509Ptr signer;
    const EVP_MD* digest = nullptr;
    Bytes signature;
    bool signed_ = false;
};

// Next means read a fresh line. Again means the line already read belongs to the header loop and
// is handled without reading another. Fail rejects the archive.
enum class Step { Next, Again, Fail };

// Looks up OpenSSL's cipher name first, then goes through OBJ_txt2nid, which also accepts long
// names and dotted object identifiers.
const EVP_CIPHER* CipherByName(std::string_view name) {
    const std::string text(name);
    if (const EVP_CIPHER* cipher = EVP_get_cipherbyname(text.c_str()))
        return cipher;
    int nid = OBJ_txt2nid(text.c_str());
    return nid == NID_undef ? nullptr : EVP_get_cipherbynid(nid);
}

// "RSA-SHA1" and its kin name a digest-with-RSA algorithm; a bare digest name is taken too.
const EVP_MD* DigestOfSignatureName(std::string_view name) {
    const int nid = OBJ_txt2nid(std::string(name).c_str());
    if (nid == NID_undef)
        return nullptr;
    int digestNid = NID_undef, keyNid = NID_undef;
    // A signature algorithm maps to its digest, e.g. sha256WithRSAEncryption to sha256; any other
    // known object is tried as a digest itself.
    if (OBJ_find_sigid_algs(nid, &digestNid, &keyNid))
        return EVP_get_digestbynid(digestNid);
    return EVP_get_digestbynid(nid);
}

bool ReadProcType(std::string_view line, ArchiveHeader& header) {
    std::string_view value = FieldValue(line, "Proc-Type:");
    // The value must start with a number, optionally signed, and a comma. "2001,ENCRYPTED" gives
    // mode 2 and "2001,MIC-ONLY" gives mode 1; anything else fails.
    size_t i = 0;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        ++i;
    const size_t digits = i;
    while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])))
        ++i;
    if (i == digits || i >= value.size() || value[i] != ',')
        return false;
    std::string_view text = Trim(value.substr(i + 1));
    if (StartsWith(text, "ENCRYPTED"))
        header.mode = 2;
    else if (StartsWith(text, "MIC-ONLY"))
        header.mode = 1;
    else
        return false;
    return true;
}

bool ReadDekInfo(std::string_view line, ArchiveHeader& header) {
    std::string_view value = FieldValue(line, "DEK-Info:");
    if (value.find(',') == std::string_view::npos)
        return false;
    header.cipher = CipherByName(Item(value, 0));
    if (!header.cipher)
        return false;
    std::string_view hex = Item(value, 1);
    // Only the leading hex digits count. An odd count fails, and no digits at all leave an empty
    // vector.
    size_t digits = 0;
    while (digits < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[digits])))
        ++digits;
    if (digits % 2)
        return false;
    header.iv.clear();
    for (size_t i = 0; i < digits; i += 2)
        header.iv.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return true;
}

// The value lines of a Key-Info or MIC-Info field, decoded. Value lines begin with a blank; the
// value ends after the first one shorter than a full line, or before the first line that is no
// value line, which is then read again as a header line (`again`).
bool ReadFieldValue(LineReader& reader, std::string& line, bool& again, Bytes& value) {
    std::string text;
    again = false;
    while (reader.Read(line)) {
        // Read never yields an empty line, so the first character exists.
        const bool valueLine = IsBlank(line[0]);
        // A value line of 65 bytes or more is full, so the value continues on the next line.
        if (valueLine && line.size() >= FULL_VALUE_LINE) {
            text += WithoutLineEnd(std::string_view(line).substr(1));
            continue;
        }
        // A line of three bytes or fewer, such as a bare CRLF, ends the value and is consumed
        // without being read again.
        if (line.size() > 3) {
            if (valueLine)
                text += WithoutLineEnd(std::string_view(line).substr(1));
            else
                again = true;
        }
        break;
    }
    value.clear();
    // An empty text decodes to an empty value, and the call still succeeds.
    return DecodeBase64(text, value);
}

// Returns null when the DER is not a certificate; bytes after the certificate are ignored.
X509Ptr DecodeCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

// An Originator-Certificate or Recipient-ID-Asymmetric block, with the Key-Info or MIC-Info
// field that ends it.
Step ReadBlock(LineReader& reader, std::string& line, ArchiveHeader& header) {
    const bool originator = StartsWith(line, "Originator-Certificate:");
    std::string text;
    std::string serialText;
    // Continuation lines are gathered, each without its first character, until the Key-Info or
    // MIC-Info line that ends the block; running out of lines fails.
    for (;;) {
        if (!reader.Read(line))
            return Step::Fail;
        if (StartsWith(line, "Key-Info:") || StartsWith(line, "MIC-Info:"))
            break;
        std::string_view content = WithoutLineEnd(std::string_view(line).substr(1));
        // In a recipient block a line may end in ", serial". The last such serial wins, and the
        // text before the comma is kept as base64.
        if (!originator) {
            size_t comma = content.find(',');
            if (comma != std::string_view::npos) {
                serialText = std::string(Trim(content.substr(comma + 1)));
                content = content.substr(0, comma);
            }
        }
        text += content;
    }
    Bytes block;
    const bool decoded = DecodeBase64(text, block);
    bool again = false;

    if (StartsWith(line, "Key-Info:")) {
        Recipient recipient;
        // An originator with Key-Info is also a recipient: its issuer and serial are copied from
        // its certificate, and the key must be RSA.
        if (originator) {
            if (Item(FieldValue(line, "Key-Info:"), 0) != "RSA")
                return Step::Fail;
            X509Ptr cert = decoded ? DecodeCertificate(block) : nullptr;
            if (!cert)
                return Step::Fail;
            recipient.issuer.reset(X509_NAME_dup(X509_get_issuer_name(cert.get())));
            recipient.serial.reset(ASN1_INTEGER_dup(X509_get0_serialNumber(cert.get())));
        } else {
            // Only the leading decimal digits count, so "123abc" gives 123; no digits, or a zero
            // serial, fails.
            size_t digits = 0;
            while (digits < serialText.size() && std::isdigit(static_cast<unsigned char>(serialText[digits])))
                ++digits;
            BIGNUM* bn = nullptr;
            if (digits == 0 || !BN_dec2bn(&bn, serialText.substr(0, digits).c_str()) || BN_is_zero(bn)) {
                BN_free(bn);
                return Step::Fail;
            }
            recipient.serial.reset(BN_to_ASN1_INTEGER(bn, nullptr));
            BN_free(bn);
            const unsigned char* p = block.data();
            // In a recipient block, the decoded text is the DER issuer name.
            recipient.issuer.reset(decoded ? d2i_X509_NAME(nullptr, &p, long(block.size())) : nullptr);
            if (!recipient.issuer)
                return Step::Fail;
        }
        if (!recipient.issuer || !recipient.serial)
            return Step::Fail;
        if (!ReadFieldValue(reader, line, again, recipient.key))
            return Step::Fail;
        // An eleventh recipient is still read, so that the reader moves past its value, but it is
        // not kept.
        if (header.recipients.size() < MAX_RECIPIENTS)
            header.recipients.push_back(std::move(recipient));
        return again ? Step::Again : Step::Next;
    }

    // MIC-Info: the signer's certificate, its digest and the signature.
    if (!originator)
        return Step::Fail;
    // The first MIC-Info item must name a digest, directly or through a signature algorithm; the
    // second must be a known object name.
    std::string_view value = FieldValue(line, "MIC-Info:");
    X509Ptr cert = decoded ? DecodeCertificate(block) : nullptr;
    const EVP_MD* digest = DigestOfSignatureName(Item(value, 0));
    const std::string signatureName(Item(value, 1));
    if (!cert || !digest || OBJ_txt2nid(signatureName.c_str()) == NID_undef)
        return Step::Fail;
    if (!ReadFieldValue(reader, line, again, header.signature))
        return Step::Fail;
    // Stored only after every part was read; a later MIC-Info block replaces them.
    header.signer = std::move(cert);
    header.digest = digest;
    header.signed_ = true;
    return again ? Step::Again : Step::Next;
}

// The header fields up to the header end line; false when the archive cannot be read.
bool ReadHeader(LineReader& reader, ArchiveHeader& header) {
    std::string line;
    bool again = false;
    for (;;) {
        // On Again, the line left by ReadBlock is handled before any new one is read.
        if (!again && !reader.Read(line))
            return false;
        again = false;
        // Unknown header lines fall through and are skipped. The end line is the only way out with
        // true; running out of lines fails.
        if (StartsWith(line, HEADER_END))
            return true;
        if (StartsWith(line, "Proc-Type:")) {
            if (!ReadProcType(line, header))
                return false;
        } else if (StartsWith(line, "DEK-Info:")) {
            if (!ReadDekInfo(line, header))
                return false;
        } else if (StartsWith(line, "Compress-Info:")) {
            std::string_view value = FieldValue(line, "Compress-Info:");
            if (!StartsWith(value, "CM-1"))
                return false;
            header.compressed = true;
        } else if (StartsWith(line, "Originator-Certificate:") || StartsWith(line, "Recipient-ID-Asymmetric:")) {
            Step step = ReadBlock(reader, line, header);
            if (step == Step::Fail)
                return false;
            again = step == Step::Again;
        }
    }
}

// The body after the header end: base64 text after an empty line, raw bytes otherwise.
bool ReadBody(const Bytes& bytes, LineReader& reader, Bytes& body) {
    const size_t start = reader.Position();
    if (start >= bytes.size())
        return false;
    // The body is base64 when its first byte is CR or its second is LF; otherwise the bytes up to
    // the end marker are taken as they are.
    const bool base64 = bytes[start] == '\r' || (start + 1 < bytes.size() && bytes[start + 1] == '\n');
    if (!base64) {
        const auto end = std::search(bytes.begin() + long(start), bytes.end(), RAW_BODY_END,
                                     RAW_BODY_END + sizeof RAW_BODY_END - 1);
        if (end == bytes.end())
            return false;
        body.assign(bytes.begin() + long(start), end);
        return true;
    }

    // Skips those two bytes, the empty line that opens a base64 body.
    reader.Seek(start + 2);
    Base64Decoder decoder;
    std::string line;
    int emptyLines = 0;
    for (;;) {
        if (!reader.Read(line))
            return false;
        if (StartsWithAnyCase(line, FILE_END))
            break;
        if (line == "\r\n" || line == "\n") {
            // Two empty lines part runs of base64 that were encoded each on its own.
            if (++emptyLines == 2 && !decoder.Finish(body))
                return false;
            continue;
        }
        // Any text line resets the count, so only two consecutive empty lines end a run, and a
        // third empty line does not end it again.
        emptyLines = 0;
        if (!decoder.Update(line, body))
            return false;
    }
    // The last run is finished at the end marker; data that ends before the marker fails above.
    return decoder.Finish(body);
}

// Inflates the whole stream in one call. Success needs a zero return and a finished stream, so
// truncated data fails. maxInflated is passed on to the inflater, and the state is freed either
// way.
bool InflateAll(const Bytes& compressed, Bytes& out, int64_t maxInflated) {
    EntrustInflateState* state = nullptr;
    out.clear();
    const bool ok = InflateBuffer(&state, 0, compressed.data(), int64_t(compressed.size()), &out, nullptr,
                                  maxInflated) == 0 &&
                    InflateBufferFinished(state);
    InflateBufferEnd(&state);
    return ok;
}

ASN1_OCTET_STRING* OctetsOf(const Bytes& bytes) {
    // ASN1 string lengths are int, so larger buffers are refused.
    if (bytes.size() > size_t(INT_MAX))
        return nullptr;
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (octets && !ASN1_OCTET_STRING_set(octets, bytes.data(), int(bytes.size()))) {
        ASN1_OCTET_STRING_free(octets);
        return nullptr;
    }
    return octets;
}

// A signer for the header's certificate and digest, carrying the signature as read; no
// authenticated attributes.
bool AddSigner(PKCS7* p7, const ArchiveHeader& header) {
    X509* cert = header.signer.get();
    PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
    if (!si)
        return false;
    ASN1_OBJECT* keyAlgorithm = nullptr;
    // The certificate's key algorithm, e.g. rsaEncryption, becomes the signature algorithm;
    // without one the signer is refused below.
    X509_PUBKEY_get0_param(&keyAlgorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert));
    const bool ok =
        ASN1_INTEGER_set(si->version, 1) && X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert));
    if (ok) {
        // The serial created with the signer info is replaced by a copy of the certificate's
        // serial.
        ASN1_INTEGER_free(si->issuer_and_serial->serial);
        si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    }
    if (!ok || !si->issuer_and_serial->serial || !keyAlgorithm ||
        !X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(EVP_MD_get_type(header.digest)), V_ASN1_NULL, nullptr) ||
        !X509_ALGOR_set0(si->digest_enc_alg, OBJ_dup(keyAlgorithm), V_ASN1_NULL, nullptr) ||
        header.signature.size() > size_t(INT_MAX) ||
        !ASN1_STRING_set(si->enc_digest, header.signature.data(), int(header.signature.size())) ||
        !PKCS7_add_signer(p7, si)) {
        // Freed only here, because once PKCS7_add_signer succeeds the object owns the signer info.
        PKCS7_SIGNER_INFO_free(si);
        return false;
    }
    // The object takes its own reference to the certificate; the header keeps its own.
    return PKCS7_add_certificate(p7, cert) == 1;
}

bool AddRecipient(PKCS7* p7, const Recipient& recipient) {
    PKCS7_RECIP_INFO* ri = PKCS7_RECIP_INFO_new();
    if (!ri)
        return false;
    // Version 0, rsaEncryption with no parameter, and the key as it was read.
    bool ok = ASN1_INTEGER_set(ri->version, 0) && X509_NAME_set(&ri->issuer_and_serial->issuer, recipient.issuer.get());
    if (ok) {
        ASN1_INTEGER_free(ri->issuer_and_serial->serial);
        ri->issuer_and_serial->serial = ASN1_INTEGER_dup(recipient.serial.get());
        ok = ri->issuer_and_serial->serial &&
             X509_ALGOR_set0(ri->key_enc_algor, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_UNDEF, nullptr) &&
             recipient.key.size() <= size_t(INT_MAX) &&
             ASN1_STRING_set(ri->enc_key, recipient.key.data(), int(recipient.key.size())) &&
             PKCS7_add_recipient_info(p7, ri);
    }
    // On success the object owns the recipient info; otherwise it is freed here.
    if (!ok)
        PKCS7_RECIP_INFO_free(ri);
    return ok;
}

PKCS7* BuildEncrypted(const ArchiveHeader& header, const Bytes& body) {
    // The vector must match the cipher's length: an 8-byte vector, for instance, needs 16 hex
    // digits in DEK-Info.
    if (!header.cipher || header.iv.size() != size_t(EVP_CIPHER_get_iv_length(header.cipher)))
        return nullptr;
    Pkcs7Ptr p7(PKCS7_new());
    // A MIC-Info block makes the content signed and enveloped.
    const int type = header.signed_ ? NID_pkcs7_signedAndEnveloped : NID_pkcs7_enveloped;
    if (!p7 || !PKCS7_set_type(p7.get(), type) || !PKCS7_set_cipher(p7.get(), header.cipher))
        return nullptr;
    PKCS7_ENC_CONTENT* content =
        header.signed_ ? p7->d.signed_and_enveloped->enc_data : p7->d.enveloped->enc_data;

    // The vector travels as the algorithm's parameter, in the form the cipher gives it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASN1_TYPE* parameter = ASN1_TYPE_new();
    // The context exists only so that the cipher can encode its own parameter from the vector.
    const bool parameterSet = ctx && parameter &&
                              EVP_CipherInit_ex(ctx, header.cipher, nullptr, nullptr, header.iv.data(), 1) &&
                              EVP_CIPHER_param_to_asn1(ctx, parameter) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!parameterSet) {
        ASN1_TYPE_free(parameter);
        return nullptr;
    }
    // OpenSSL names the algorithm only while encrypting: here it is set by hand.
    ASN1_OBJECT_free(content->algorithm->algorithm);
    content->algorithm->algorithm = OBJ_nid2obj(EVP_CIPHER_get_type(header.cipher));
    ASN1_TYPE_free(content->algorithm->parameter);
    content->algorithm->parameter = parameter;

    if (header.signed_ && !AddSigner(p7.get(), header))
        return nullptr;
    for (const Recipient& recipient : header.recipients)
        if (!AddRecipient(p7.get(), recipient))
            return nullptr;
    ASN1_OCTET_STRING_free(content->enc_data);
    // The body, still encrypted, becomes the encrypted content; nothing is decrypted or inflated
    // here.
    content->enc_data = OctetsOf(body);
    if (!content->enc_data)
        return nullptr;
    // For an encrypted body, compression is marked only through the version number.
    if (header.compressed) {
        ASN1_INTEGER* version = header.signed_ ? p7->d.signed_and_enveloped->version : p7->d.enveloped->version;
        if (!ASN1_INTEGER_set(version, ENTRUST_COMPRESSED_VERSION))
            return nullptr;
    }
    return p7.release();
}

PKCS7* BuildSigned(const ArchiveHeader& header, const Bytes& body) {
    // A signed-only archive needs a MIC-Info signer. Its content is the body, which the caller has
    // already inflated when it was compressed.
    if (!header.signed_)
        return nullptr;
    Pkcs7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data) ||
        !AddSigner(p7.get(), header))
        return nullptr;
    ASN1_OCTET_STRING* data = OctetsOf(body);
    if (!data)
        return nullptr;
    ASN1_OCTET_STRING_free(p7->d.sign->contents->d.data);
    p7->d.sign->contents->d.data = data;
    return p7.release();
}

}  // namespace

PKCS7* ParseEntrustArchive(BIO* in, int64_t maxInflated) {
    if (!in)
        return nullptr;
    // Only the first line is looked at before the archive is known to be one.
    std::string first;
    char c = 0;
    while (first.size() < MAX_LINE_READ && BIO_read(in, &c, 1) == 1) {
        first.push_back(c);
        if (c == '\n')
            break;
    }
    if (!StartsWith(first, ARCHIVE_START))
        return nullptr;

    // The rest of the input is read into memory in one piece.
    Bytes bytes;
    unsigned char block[16384];
    int got;
    while ((got = BIO_read(in, block, sizeof block)) > 0)
        bytes.insert(bytes.end(), block, block + got);

    LineReader reader(bytes);
    std::string line;
    do {
        if (!reader.Read(line))
            return nullptr;
    } while (!StartsWith(line, FILE_START));
    // The two lines after the file start line are skipped.
    if (!reader.Read(line) || !reader.Read(line))
        return nullptr;
    // The file's description record comes next; nothing of it is needed.
    do {
        if (!reader.Read(line))
            return nullptr;
    } while (!StartsWith(line, HEADER_START));

    ArchiveHeader header;
    Bytes body;
    if (!ReadHeader(reader, header) || !ReadBody(bytes, reader, body)) {
        WriteLog(LOG_LEVEL_DEBUG, 0, "Archivio Entrust: intestazione o contenuto illeggibile");
        return nullptr;
    }

    // Mode 2 goes straight to the enveloped form. A header without Proc-Type leaves mode 0 and is
    // rejected.
    if (header.mode == 2)
        return BuildEncrypted(header, body);
    if (header.mode != 1)
        return nullptr;
    // Only signed-only bodies are inflated here, before they become the signed content.
    if (header.compressed) {
        Bytes inflated;
        if (!InflateAll(body, inflated, maxInflated)) {
            WriteLog(LOG_LEVEL_ERROR, 0, "Archivio Entrust: impossibile decomprimere il contenuto");
            return nullptr;
        }
        body.swap(inflated);
    }
    return BuildSigned(header, body);
}
