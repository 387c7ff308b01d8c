// The m7m writer and the two-part MIME reader.
#include "library/signature/MimeEnvelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include "library/signature/tests/FormatTestUtil.h"
#include "library/signature/tests/SignatureFixtures.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using namespace formattest;

namespace {

const std::string B = M7M_BOUNDARY;

// Serializes with i2d_PKCS7, which allocates the buffer itself because der starts null. On failure
// n is negative, and std::max(n, 0) turns that into an empty Bytes instead of a bad range. The
// buffer is released with OPENSSL_free, the allocator OpenSSL used.
Bytes Der(PKCS7* p7) {
    unsigned char* der = nullptr;
    int n = i2d_PKCS7(p7, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    return out;
}

// Base64 as the writer lays it out: 64 characters a line, each line ended by LF alone.
std::string Base64Lines(const Bytes& bytes) {
    std::string out;
    // Each step takes 48 raw bytes because 48 bytes encode to exactly 64 characters, so every full
    // chunk fills one whole line. For 700 bytes that gives 14 full lines, then 28 bytes that
    // encode to 40 characters with padding.
    for (size_t at = 0; at < bytes.size(); at += 48) {
        const size_t n = std::min<size_t>(48, bytes.size() - at);
        // 65 is 64 characters plus the NUL that EVP_EncodeBlock writes after them, so the line can
        // be appended as a C string.
        unsigned char line[65];
        EVP_EncodeBlock(line, bytes.data() + at, int(n));
        out += reinterpret_cast<char*>(line);
        out += '\n';
    }
    return out;
}

// Reads through a base64 filter pushed onto a memory BIO. Without BIO_FLAGS_BASE64_NO_NL the
// filter expects the text in newline-separated lines, the layout the writer's part 2 uses.
Bytes Base64Decode(const Bytes& text) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* chain = BIO_push(b64, BIO_new_mem_buf(text.data(), int(text.size())));
    Bytes out = ReadAll(chain);
    BIO_free_all(chain);
    return out;
}

// Holds ParseMime's return value and owned copies of both parts. Part 2 comes first, in the same
// order as ParseMime's arguments.
struct Parsed {
    int result = -1;
    Bytes part2;
    Bytes part1;
};

// Wraps ParseMime so tests never hold its raw buffers. The parts come back allocated with new[]
// and are copied into vectors here. They are copied only when ParseMime set the pointer, since the
// lengths start at -1 and mean nothing otherwise.
Parsed Parse(const Bytes& message) {
    BIO* in = BIO_new_mem_buf(message.data(), int(message.size()));
    Parsed parsed;
    unsigned char* part2 = nullptr;
    unsigned char* part1 = nullptr;
    int64_t length2 = -1, length1 = -1;
    parsed.result = ParseMime(in, &part2, &length2, &part1, &length1);
    if (part2)
        parsed.part2.assign(part2, part2 + length2);
    if (part1)
        parsed.part1.assign(part1, part1 + length1);
    // delete[] on a null pointer does nothing, so both parts are released whether ParseMime
    // accepted the message or not.
    delete[] part2;
    delete[] part1;
    BIO_free(in);
    return parsed;
}

Parsed Parse(const std::string& message) {
    return Parse(ToBytes(message));
}

// DecodeMimePart rewrites the buffer in place and lowers *length to the decoded size. The
// expectation checks that its return value agrees with that new length. resize then drops the
// stale tail left behind the decoded bytes.
Bytes Decode(const std::string& part) {
    Bytes bytes = ToBytes(part);
    int64_t length = int64_t(bytes.size());
    EXPECT_EQ(DecodeMimePart(bytes.data(), &length), length);
    bytes.resize(size_t(length));
    return bytes;
}

// Each test gets the shared test PKI and its own temporary folder; Token and the file cases write
// their inputs there.
class MimeEnvelopeTest : public ::testing::Test {
protected:
    const lumadex::testsupport::TestPki& pki = SharedTestPki();
    TempDir dir;

    // A DER signed envelope of the test signer holding `size` bytes of random content, so that
    // it has CR and LF bytes anywhere and long stretches without any.
    Bytes SignedEnvelope(size_t size, unsigned seed) {
        // The seed fixes the content, so each size gives the same envelope on every run and a
        // failure can be reproduced.
        std::mt19937 random(seed);
        Bytes content(size);
        for (auto& b : content)
            b = static_cast<unsigned char>(random());
        X509Ptr cert = LoadPkiCert("signer");
        PkeyPtr key = LoadPkiKey("signer");
        BIO* data = BIO_new_mem_buf(content.data(), int(content.size()));
        // PKCS7_BINARY keeps the content untranslated, so the random CR and LF bytes reach the
        // envelope exactly as generated.
        PKCS7* p7 = PKCS7_sign(cert.get(), key.get(), nullptr, data, PKCS7_BINARY);
        Bytes der = Der(p7);
        PKCS7_free(p7);
        BIO_free(data);
        return der;
    }

    // A time-stamp token of the test authority over stamped.
    PKCS7* Token(const Bytes& stamped) {
        // The fixture script needs a file to stamp and an --out target, but only the token it
        // writes to token.der is read back. d2i_PKCS7 returns null on bad DER, which the callers
        // assert against.
        WriteBytes(dir / "stamped", stamped);
        RunFixtureMaker("make_tsd.py", {"--out", dir / "unused.tsd", "--content", dir / "stamped", "--tsa-pki", pki.Dir(),
                                        "--token-out", dir / "token.der"});
        const Bytes der = ReadBytes(dir / "token.der");
        const unsigned char* p = der.data();
        return d2i_PKCS7(nullptr, &p, long(der.size()));
    }

    // The DER of a granted TimeStampResp around token, as OpenSSL's own encoder writes it.
    static Bytes GrantedReply(PKCS7* token) {
        // TS_RESP_set_status_info stores a copy of the status, so the local one is freed right
        // away. The response takes ownership of the duplicated token and of the TST_INFO extracted
        // from it, so the caller's token stays its own and TS_RESP_free releases the rest.
        TS_RESP* response = TS_RESP_new();
        TS_STATUS_INFO* status = TS_STATUS_INFO_new();
        TS_STATUS_INFO_set_status(status, TS_STATUS_GRANTED);
        TS_RESP_set_status_info(response, status);
        TS_STATUS_INFO_free(status);
        PKCS7* copy = PKCS7_dup(token);
        TS_RESP_set_tst_info(response, copy, PKCS7_to_TS_TST_INFO(copy));
        unsigned char* der = nullptr;
        int n = i2d_TS_RESP(response, &der);
        Bytes out(der, der + std::max(n, 0));
        OPENSSL_free(der);
        TS_RESP_free(response);
        return out;
    }

    // WriteM7m into memory; the count it returned goes to *count.
    static Bytes Write(PKCS7* token, const unsigned char* input, int64_t length, const char* outputPath,
                       int64_t* count) {
        // The message is collected in a memory BIO and returned even when WriteM7m fails, so
        // callers judge success by *count alone.
        BIO* out = BIO_new(BIO_s_mem());
        *count = WriteM7m(out, token, input, length, outputPath);
        Bytes bytes = ReadAll(out);
        BIO_free(out);
        return bytes;
    }

    // Builds the exact message the writer must produce. The headers end in CRLF, the boundary
    // parameter is folded onto a continuation line, part 1 holds the raw input bytes and part 2
    // the base64 reply. It closes with the final delimiter and a CRLF.
    static std::string Expected(const std::string& part1Type, const std::string& inputName, const Bytes& input,
                                const std::string& outputName, const std::string& base64) {
        return "Mime-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n  boundary=\"" + B + "\"\r\n\r\n--" + B +
               "\r\nContent-Type: " + part1Type +
               "\r\nContent-Transfer-Encoding: binary\r\nContent-Disposition: attachment; filename=\"" + inputName +
               "\"\r\nContent-Description: Signed envelope\r\n\r\n" + ToText(input) + "\r\n--" + B +
               "\r\nContent-Type: application/timestamp-reply\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"" +
               outputName + "\"\r\nContent-Description: time-stamp response\r\n\r\n" + base64 + "\r\n--" + B + "--\r\n";
    }
};

TEST_F(MimeEnvelopeTest, WriterLaysOutTheMessageByteForByte) {
    // 700 random bytes make an envelope large enough that the reply and the input span several
    // lines each.
    const Bytes envelope = SignedEnvelope(700, 1);
    PKCS7* token = Token(envelope);
    ASSERT_NE(token, nullptr);
    // The reply text expected in part 2: the granted response's DER in 64-character LF-ended
    // lines.
    const std::string reply = Base64Lines(GrantedReply(token));
    const Bytes tokenDer = Der(token);
    // The file case reads this envelope, so its file name must appear as part 1's filename.
    WriteBytes(dir / "contratto.pdf.p7m", envelope);

    struct Case {
        const char* name;
        Bytes input;
        bool fromFile;
        std::string part1Type;
        std::string inputName;
    };
    // A buffer input is named unnamed.p7m and a file input by its own name. Per these
    // expectations, part 1 is typed signed-data only for the signed envelope, and the token's DER
    // and plain text still make a message, typed as octet-stream.
    const std::vector<Case> cases = {
        {"signed envelope in a buffer", envelope, false, "application/pkcs7-mime; smime-type=signed-data", "unnamed.p7m"},
        {"signed envelope in a file", envelope, true, "application/pkcs7-mime; smime-type=signed-data", "contratto.pdf.p7m"},
        {"a time-stamp token is no signed envelope", tokenDer, false, "application/octet-stream", "unnamed.p7m"},
        {"bytes of no envelope at all", ToBytes("testo libero"), false, "application/octet-stream", "unnamed.p7m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string inputPath = dir / "contratto.pdf.p7m";
        int64_t count = 0;
        const Bytes written =
            c.fromFile ? Write(token, reinterpret_cast<const unsigned char*>(inputPath.c_str()), 0,
                               (dir / "contratto.pdf.m7m").c_str(), &count)
                       : Write(token, c.input.data(), int64_t(c.input.size()), (dir / "contratto.pdf.m7m").c_str(), &count);
        // The output path is passed with its folder, but only its last name is expected in part
        // 2's filename.
        const std::string expected = Expected(c.part1Type, c.inputName, c.input, "contratto.pdf.m7m", reply);
        EXPECT_EQ(ToText(written), expected);
        // Everything but the reply's text, and one for the reply.
        EXPECT_EQ(count, int64_t(expected.size() - reply.size()) + 1);
    }
    // The token is freed once, after every case has used it.
    PKCS7_free(token);
}

TEST_F(MimeEnvelopeTest, HeadersNameFilesWithoutFoldersQuotesOrLineBreaks) {
    // The input's name carries quotes, a CRLF and a header-like text. The output path has a folder
    // and a quote. The header lines must keep only the bare names, without those characters.
    PKCS7* token = Token(ToBytes("contenuto"));
    ASSERT_NE(token, nullptr);
    const std::string inputPath = dir / "contratto \"bozza\"\r\nX-Iniettato: si.p7m";
    WriteBytes(inputPath, ToBytes("contenuto"));
    int64_t count = 0;
    const std::string written = ToText(Write(token, reinterpret_cast<const unsigned char*>(inputPath.c_str()), 0,
                                             "/home/utente/Documenti/esito\".m7m", &count));
    ASSERT_GT(count, 0);
    // Quotes, CR and LF are dropped and the remaining characters, spaces included, are kept. The
    // injected text therefore stays inside the filename value instead of starting a header line.
    EXPECT_NE(written.find("filename=\"contratto bozzaX-Iniettato: si.p7m\"\r\n"), std::string::npos);
    EXPECT_NE(written.find("filename=\"esito.m7m\"\r\n"), std::string::npos);
    // Neither the temporary folder nor the output's folder may appear anywhere in the message.
    EXPECT_EQ(written.find(dir.path), std::string::npos);
    EXPECT_EQ(written.find("/home/utente"), std::string::npos);
    EXPECT_EQ(written.find("\nX-Iniettato"), std::string::npos);
    PKCS7_free(token);
}

// Without its input, or with an input of other bytes than the token stamps, nothing is made.
TEST_F(MimeEnvelopeTest, WriterFailsWithoutItsInputOrWithOtherBytes) {
    // The token stamps one text; the file that exists holds another, and the other file does not
    // exist at all.
    PKCS7* token = Token(ToBytes("dati marcati"));
    ASSERT_NE(token, nullptr);
    const std::string missing = dir / "manca.p7m", other = dir / "altro.p7m";
    WriteBytes(other, ToBytes("dati cambiati"));
    for (const std::string& input : {missing, other}) {
        SCOPED_TRACE(input);
        // count starts at -1 so that the expected 0 proves the writer set it.
        int64_t count = -1;
        Write(token, reinterpret_cast<const unsigned char*>(input.c_str()), 0, "out.m7m", &count);
        EXPECT_EQ(count, 0);
    }
    PKCS7_free(token);
}

TEST_F(MimeEnvelopeTest, WrittenMessageReadsBackWithPart1Identical) {
    bool sawLoneLf = false, sawLongLine = false;
    // Sizes run from a single byte to 1.5 MB, so messages of many lengths go through both input
    // routes.
    for (size_t size : {1, 900, 5000, 200000, 1500000}) {
        SCOPED_TRACE(size);
        // A different seed per size varies where the CR and LF bytes fall.
        const Bytes envelope = SignedEnvelope(size, unsigned(size) + 1);
        PKCS7* token = Token(envelope);
        ASSERT_NE(token, nullptr);
        const Bytes reply = GrantedReply(token);
        // Records whether some envelope has an LF not preceded by CR; a reader that split part 1
        // on lines could lose such a byte.
        for (size_t i = 1; i < envelope.size(); ++i)
            sawLoneLf |= envelope[i] == '\n' && envelope[i - 1] != '\r';
        size_t run = 0;
        // run counts bytes since the last LF. A run above 1,023 marks a stretch longer than the
        // line limit the header block is read with.
        for (unsigned char b : envelope)
            sawLongLine |= (run = b == '\n' ? 0 : run + 1) > 1023;

        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(fromFile ? "file" : "buffer");
            const std::string path = dir / "in.p7m";
            // The file is rewritten on each pass, so the buffer and file routes get identical
            // bytes.
            WriteBytes(path, envelope);
            int64_t count = 0;
            const Bytes message = fromFile ? Write(token, reinterpret_cast<const unsigned char*>(path.c_str()), 0,
                                                   "out.m7m", &count)
                                           : Write(token, envelope.data(), int64_t(envelope.size()), "out.m7m", &count);
            ASSERT_GT(count, 0);
            const Parsed parsed = Parse(message);
            ASSERT_EQ(parsed.result, 1);
            // Part 1 must equal the envelope byte for byte: the CRLF before the next delimiter is
            // not part of it.
            EXPECT_TRUE(parsed.part1 == envelope);
            // Part 2 comes back as the base64 text; decoding it must give the reply DER exactly.
            EXPECT_TRUE(Base64Decode(parsed.part2) == reply);
        }
        PKCS7_free(token);
    }
    // These fail if the chosen seeds and sizes stop producing a lone LF or a long line, which
    // would leave those paths untested.
    EXPECT_TRUE(sawLoneLf);
    EXPECT_TRUE(sawLongLine);
}

TEST_F(MimeEnvelopeTest, SmimeSignedMessageGivesSignatureAndTheContentItCovers) {
    WriteBytes(dir / "msg.txt", ToBytes("riga uno\nriga due\n"));
    int status = -1;
    // openssl smime -sign writes a detached multipart/signed message by default and converts the
    // text's line ends to CRLF, hence the expected part 1.
    RunTool({"openssl", "smime", "-sign", "-in", dir / "msg.txt", "-signer", pki.CertPem("signer"), "-inkey",
             pki.KeyPem("signer"), "-out", dir / "msg.eml"},
            &status);
    ASSERT_EQ(status, 0);
    const Parsed parsed = Parse(ReadBytes(dir / "msg.eml"));
    ASSERT_EQ(parsed.result, 1);
    EXPECT_EQ(ToText(parsed.part1), "riga uno\r\nriga due\r\n");

    // Part 2 is the detached signature in base64. It is verified against part 1 as its content;
    // PKCS7_NOVERIFY skips the certificate chain and PKCS7_BINARY stops any translation of part 1.
    const Bytes der = Base64Decode(parsed.part2);
    const unsigned char* p = der.data();
    PKCS7* signature = d2i_PKCS7(nullptr, &p, long(der.size()));
    ASSERT_NE(signature, nullptr);
    BIO* content = BIO_new_mem_buf(parsed.part1.data(), int(parsed.part1.size()));
    EXPECT_EQ(PKCS7_verify(signature, nullptr, nullptr, content, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY), 1);
    BIO_free(content);
    PKCS7_free(signature);
}

// LocateMimeParts over the message in a file finds what ParseMime finds in memory, or refuses
// it alike.
void ExpectLocatedAsParsed(const std::string& message) {
    // A free function, so it makes its own temporary folder for the message file.
    TempDir dir;
    const std::string path = dir / "messaggio.eml";
    { std::ofstream(path, std::ios::binary) << message; }
    BIO* memory = BIO_new_mem_buf(message.data(), int(message.size()));
    unsigned char* part2 = nullptr;
    unsigned char* part1 = nullptr;
    int64_t length2 = 0, length1 = 0;
    // ParseMime's 0 or 1 is turned into a bool so it can be compared with LocateMimeParts' result.
    const bool parsed = ParseMime(memory, &part2, &length2, &part1, &length1) == 1;
    BIO_free(memory);
    BIO* file = BIO_new_file(path.c_str(), "rb");
    std::string body;
    int64_t begin = 0, end = 0;
    EXPECT_EQ(LocateMimeParts(file, int64_t(1) << 20, &body, &begin, &end), parsed);
    BIO_free(file);
    if (parsed) {
        // LocateMimeParts returns part 2's body as text, but only offsets for part 1. The span
        // between them is still an encoded entity.
        EXPECT_EQ(body, std::string(reinterpret_cast<char*>(part2), size_t(length2)));
        std::string first = message.substr(size_t(begin), size_t(end - begin));
        int64_t length = int64_t(first.size());
        // Decoding that span in place must give the same bytes ParseMime returned for part 1.
        DecodeMimePart(reinterpret_cast<unsigned char*>(first.data()), &length);
        EXPECT_EQ(first.substr(0, size_t(length)), std::string(reinterpret_cast<char*>(part1), size_t(length1)));
    }
    // Both pointers stay null when ParseMime refuses, so they can be released on every path.
    delete[] part2;
    delete[] part1;
}

// Every case is checked twice: the streaming locator must agree with ParseMime, then ParseMime's
// parts are compared with the expected text.
TEST(MimeReaderTest, AcceptsTwoPartMessagesWrittenInManyWays) {
    struct Case {
        const char* name;
        std::string message;
        std::string part2;
        std::string part1;
    };
    // Part 2's body is the text before the CRLF that precedes the closing delimiter, which is why
    // each case expects it without line end.
    const std::string part2 = "Content-Type: application/timestamp-reply\r\n\r\nMIIB\r\n";
    // The cases cover upper-case names with a case-kept boundary, folded parameters and a
    // preamble, and a comment holding a semicolon. They also cover a quoted boundary with a
    // semicolon, LF-only lines, an empty part 2 and binary part 1 lines longer than a read block,
    // and an epilogue that repeats a delimiter.
    const std::vector<Case> cases = {
        {"capital names, boundary keeps its case",
         "MIME-VERSION: 1.0\r\nCONTENT-TYPE: MULTIPART/MIXED; BOUNDARY=\"AbC\"\r\n\r\n--AbC\r\n"
         "CONTENT-TYPE: TEXT/PLAIN\r\nCONTENT-TRANSFER-ENCODING: BASE64\r\n\r\nY2lhbw==\r\n--AbC\r\n"
         "CONTENT-TYPE: APPLICATION/PKCS7-SIGNATURE\r\n\r\nMIIB\r\n--AbC--\r\n",
         "MIIB", "ciao"},
        {"parameters on continuation lines, preamble",
         "Content-Type: multipart/signed;\r\n\tprotocol=\"application/pkcs7-signature\";\r\n\tboundary=b1\r\n\r\n"
         "This is an S/MIME signed message\r\n\r\n--b1\r\nciao\r\n--b1\r\n" + part2 + "--b1--\r\n",
         "MIIB", "ciao"},
        {"comment with a semicolon in the value",
         "Content-Type: multipart/mixed (commento; ancora); boundary=b1\r\n\r\n--b1\r\nx\r\n--b1\r\n" + part2 + "--b1--\r\n",
         "MIIB", "x"},
        {"quoted boundary holding a semicolon",
         "Content-Type: multipart/mixed; boundary=\"a;b\"\r\n\r\n--a;b\r\nx\r\n--a;b\r\n" + part2 + "--a;b--\r\n", "MIIB",
         "x"},
        {"Unix line ends",
         "Content-Type: multipart/mixed; boundary=b1\n\n--b1\nx\n--b1\n"
         "Content-Type: application/timestamp-replay\n\nMIIB\n\n--b1--\n",
         "MIIB", "x"},
        {"empty part 2 body",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nx\r\n--b1\r\n"
         "Content-Type: application/pkcs7-mime\r\n\r\n\r\n--b1--\r\n",
         "", "x"},
        {"part 1 of binary lines longer than a read block",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n" + std::string(200000, 'a') + "\r\r\n" +
             std::string(70000, '\0') + "\n\r\n--b1\r\n" + part2 + "--b1--\r\n",
         "MIIB", std::string(200000, 'a') + "\r\r\n" + std::string(70000, '\0') + "\n"},
        {"epilogue after the closing delimiter",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nx\r\n--b1\r\n" + part2 + "--b1--\r\n--b1\r\naltro\r\n",
         "MIIB", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLocatedAsParsed(c.message);
        const Parsed parsed = Parse(c.message);
        ASSERT_EQ(parsed.result, 1);
        EXPECT_EQ(ToText(parsed.part2), c.part2);
        EXPECT_EQ(ToText(parsed.part1), c.part1);
    }

    // Each of these part 2 types must be accepted in an otherwise identical message.
    for (const char* type : {"application/x-pkcs7-signature", "application/pkcs7-signature", "application/timestamp-reply",
                             "application/timestamp-replay", "application/timestamp-response", "application/pkcs7-mime"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Parse("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nx\r\n--b\r\nContent-Type: " +
                        std::string(type) + "\r\n\r\nMIIB\r\n--b--\r\n")
                      .result,
                  1);
    }
}

// Each refused message must leave every output untouched, checked with sentinel values.
TEST(MimeReaderTest, RefusesOtherMessagesAndLeavesTheOutputsAlone) {
    const std::string part2 = "Content-Type: application/timestamp-reply\r\n\r\nMIIB\r\n";
    struct Case {
        const char* name;
        std::string message;
    };
    // Besides wrong part counts, a missing closing delimiter and a wrong part 2 type, the cases
    // refuse boundary mismatches by case and missing or empty boundaries. They also refuse a
    // single-part message, a missing Content-Type, a Content-Type pushed to the twenty-first
    // header line, and a delimiter that does not start its line.
    const std::vector<Case> cases = {
        {"three parts",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nx\r\n--b\r\ny\r\n--b\r\n" + part2 + "--b--\r\n"},
        {"one part", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + part2 + "--b--\r\n"},
        {"no closing delimiter", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nx\r\n--b\r\n" + part2},
        {"part 2 of another type",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nx\r\n--b\r\nContent-Type: text/plain\r\n\r\nMIIB\r\n--b--\r\n"},
        {"boundary in another case",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--b\r\nx\r\n--b\r\n" + part2 + "--b--\r\n"},
        {"no boundary", "Content-Type: multipart/mixed\r\n\r\n--b\r\nx\r\n--b\r\n" + part2 + "--b--\r\n"},
        {"empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\nx\r\n--\r\n" + part2 + "----\r\n"},
        {"single part of a signature type",
         "Content-Type: application/pkcs7-mime; smime-type=signed-data\r\nContent-Transfer-Encoding: base64\r\n\r\nMIIB\r\n"},
        {"no content type", "Mime-Version: 1.0\r\n\r\n--b\r\nx\r\n--b\r\n" + part2 + "--b--\r\n"},
        {"content type after 20 header lines",
         [] {
             // Twenty filler header lines come before the Content-Type line.
             std::string m;
             for (int i = 0; i < 20; ++i)
                 m += "X-Campo: " + std::to_string(i) + "\r\n";
             return m;
         }() + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nx\r\n--b\r\n" + part2 + "--b--\r\n"},
        {"delimiter only inside a line", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nx --b\r\n" + part2 + "--b--\r\n"},
        {"empty input", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLocatedAsParsed(c.message);
        BIO* in = BIO_new_mem_buf(c.message.data(), int(c.message.size()));
        // These fake pointer values are never dereferenced. They and the negative lengths must
        // come back unchanged, which shows ParseMime writes its outputs only when it accepts.
        auto* part2Out = reinterpret_cast<unsigned char*>(1);
        auto* part1Out = reinterpret_cast<unsigned char*>(2);
        int64_t length2 = -3, length1 = -4;
        EXPECT_EQ(ParseMime(in, &part2Out, &length2, &part1Out, &length1), 0);
        EXPECT_EQ(part2Out, reinterpret_cast<unsigned char*>(1));
        EXPECT_EQ(part1Out, reinterpret_cast<unsigned char*>(2));
        EXPECT_EQ(length2, -3);
        EXPECT_EQ(length1, -4);
        BIO_free(in);
    }
}

// A null pointer pair tells ParseMime to skip that part; the other is still returned.
TEST(MimeReaderTest, EitherOutputPairMayBeLeftOut) {
    const std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nuno\r\n--b\r\n"
                                "Content-Type: application/timestamp-reply\r\n\r\ndue\r\n--b--\r\n";
    BIO* in = BIO_new_mem_buf(message.data(), int(message.size()));
    unsigned char* part2 = nullptr;
    int64_t length2 = 0;
    EXPECT_EQ(ParseMime(in, &part2, &length2, nullptr, nullptr), 1);
    // The expected body lacks the CRLF, which belongs to the delimiter that follows.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(part2), size_t(length2)), "due");
    delete[] part2;
    BIO_free(in);

    in = BIO_new_mem_buf(message.data(), int(message.size()));
    unsigned char* part1 = nullptr;
    int64_t length1 = 0;
    EXPECT_EQ(ParseMime(in, nullptr, nullptr, &part1, &length1), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(part1), size_t(length1)), "uno");
    delete[] part1;
    BIO_free(in);
}

TEST(MimeReaderTest, InputThatIsNoMessageIsLeftAfterAFewLines) {
    // A megabyte of base64 in lines of 64, and one of binary bytes: neither is read further than
    // the header block's 21 lines of at most 1,023 bytes.
    std::string base64;
    // Lines of 64 characters plus LF, repeated until at least 1 MiB.
    while (base64.size() < (1u << 20))
        base64 += "MIIGegYJKoZIhvcNAQcCoIIGazCCBmcCAQExDzANBglghkgBZQMEAgEFADALBgkq\n";
    Bytes binary(1u << 20);
    std::mt19937 random(9);
    for (auto& b : binary)
        b = static_cast<unsigned char>(random());
    binary[0] = 0x30;
    for (const Bytes& input : {ToBytes(base64), binary}) {
        BIO* in = BIO_new_mem_buf(input.data(), int(input.size()));
        unsigned char* part2 = nullptr;
        int64_t length2 = 0;
        EXPECT_EQ(ParseMime(in, &part2, &length2, nullptr, nullptr), 0);
        // BIO_pending counts unread bytes. For the 1,048,576-byte binary input, at least 1,048,576
        // - 21 * 1,023 = 1,027,093 bytes must remain, so the reader stopped within its header
        // limit.
        EXPECT_GE(BIO_pending(in), int(input.size()) - 21 * 1023);
        BIO_free(in);
    }
}

TEST(MimePartTest, DecodesTheTransferEncodingInPlace) {
    std::mt19937 random(4);
    Bytes big(6000);
    for (auto& b : big)
        b = static_cast<unsigned char>(random());
    std::string bigBase64;
    {
        // The BIO filter writes 64-character LF-ended lines. The flush emits the last partial
        // group and its padding.
        BIO* b64 = BIO_new(BIO_f_base64());
        BIO* mem = BIO_new(BIO_s_mem());
        BIO_push(b64, mem);
        BIO_write(b64, big.data(), int(big.size()));
        (void)BIO_flush(b64);
        bigBase64 = ToText(ReadAll(mem));
        BIO_free_all(b64);
    }
    // Only the body after the blank line is decoded; the headers are gone from the result.
    EXPECT_TRUE(Decode("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       bigBase64) == big);

    struct Case {
        const char* name;
        std::string part;
        std::string decoded;
    };
    // Base64 without padding still decodes. Quoted-printable turns hex escapes into bytes, removes
    // soft breaks ending in CRLF or LF alone, keeps =ZZ literally and drops a final incomplete
    // escape. Binary and 7bit bodies are copied unchanged. With no transfer encoding or no content
    // type the whole part stays as it was.
    const std::vector<Case> cases = {
        {"base64 without padding, last group of three", "Content-Type: a/b\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\nZGU",
         "abcde"},
        {"base64 without padding, last group of two", "Content-Type: a/b\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJjZA",
         "abcd"},
        {"quoted-printable",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "caff=C3=A8 =3D uno=\r\ndue=\ntre=0D=0A=ZZfine=4",
         "caff\xC3\xA8 = unoduetre\r\n=ZZfine"},
        {"binary copied",
         "Content-Type: application/pkcs7-mime\r\nContent-Transfer-Encoding: binary\r\n\r\n" + std::string("\r\n\0x\n", 5),
         std::string("\r\n\0x\n", 5)},
        {"7bit copied", "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nciao\r\n", "ciao\r\n"},
        {"no transfer encoding: whole part", "Content-Type: text/plain\r\n\r\nciao", "Content-Type: text/plain\r\n\r\nciao"},
        {"no content type: whole part", "Content-Transfer-Encoding: base64\r\n\r\nY2lhbw==",
         "Content-Transfer-Encoding: base64\r\n\r\nY2lhbw=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToText(Decode(c.part)), c.decoded);
    }
}

}  // namespace

namespace {

// Decoded piece by piece, a body gives what the whole part decoded at once gives, wherever the
// pieces of 64 KiB cut a base64 group or a quoted-printable escape.
TEST(MimeBodyStream, DecodesAcrossPiecesAsTheWholePartDoes) {
  // 200,000 random bytes encode to 266,668 base64 characters, laid out in 76-character CRLF lines.
  // Their 64 KiB pieces then cut through lines and groups.
  std::mt19937 random(7);
  std::string bytes(200000, 0);
  for (char& c : bytes) c = static_cast<char>(random());
  // EVP_ENCODE_LENGTH is an upper bound; the string is trimmed to the count EVP_EncodeBlock
  // actually wrote.
  std::string base64(EVP_ENCODE_LENGTH(bytes.size()), 0);
  base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
  std::string lines;
  for (size_t i = 0; i < base64.size(); i += 76) lines += base64.substr(i, 76) + "\r\n";
  std::string quoted;
  // Pieces 0, 7, 14 and so on are 3-byte soft breaks and the rest 5-byte escapes: 4,286 of the
  // first and 25,714 of the second, 141,428 bytes in all. Cuts at 65,536 and 131,072 therefore
  // fall inside this pattern.
  for (size_t i = 0; i < 30000; ++i) quoted += i % 7 ? "ab=3D" : "=\r\n";  // escapes and soft breaks
  const std::pair<std::string, std::string> bodies[] = {{"base64", lines}, {"quoted-printable", quoted}};
  for (const auto& [encoding, body] : bodies) {
    SCOPED_TRACE(encoding);
    std::string part =
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body;
    int64_t bodyBegin = 0;
    std::string found;
    // MimePartBody gives the offset where the body starts and the transfer encoding named in the
    // headers.
    ASSERT_TRUE(MimePartBody(reinterpret_cast<const unsigned char*>(part.data()), static_cast<int64_t>(part.size()),
                             &bodyBegin, &found));
    EXPECT_EQ(found, encoding);
    // Only the body is streamed through DecodeMimeBody. The whole part is then decoded at once for
    // comparison.
    BIO* in = BIO_new_mem_buf(part.data() + bodyBegin, static_cast<int>(part.size() - bodyBegin));
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_TRUE(DecodeMimeBody(encoding, in, out));
    char* streamed = nullptr;
    const long streamedLength = BIO_get_mem_data(out, &streamed);
    int64_t length = static_cast<int64_t>(part.size());
    // The in-place decode leaves the reference result in the first length bytes of part.
    DecodeMimePart(reinterpret_cast<unsigned char*>(part.data()), &length);
    EXPECT_TRUE(std::string(streamed, streamedLength) == part.substr(0, length));
    if (encoding == "base64") {
      // For base64 the result must also be the original random bytes, not only match the one-shot
      // decoder.
      EXPECT_TRUE(part.substr(0, length) == bytes);
    }
    BIO_free(in);
    BIO_free(out);
  }
}

}  // namespace
