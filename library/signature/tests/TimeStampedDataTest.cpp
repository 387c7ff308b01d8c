// Time-stamped data written by testing/fixtures/make_tsd.py (an encoder of its own, with real
// tokens of the test PKI's authority), read back.
#include "library/signature/TimeStampedData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "engines/common/TimeStampClient.h"
#include "library/signature/tests/FormatTestUtil.h"
#include "library/signature/tests/SignatureFixtures.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

using lumadex::testsupport::SharedTestPki;
using namespace formattest;

namespace {

// The parser does not keep the stream: it is freed right after parsing, whatever the result.
TSDContentInfo* ParseBytes(const Bytes& bytes) {
    BIO* in = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
    TSDContentInfo* tsd = ParseTsdContentInfo(in);
    BIO_free(in);
    return tsd;
}

// Outputs of one TakeTimeStampedData call. The token is owned and freed with the record, and -1
// marks a length or offset the call did not set.
struct Taken {
    bool accepted = false;
    PKCS7* token = nullptr;
    Bytes data;
    int64_t length = -1;
    int64_t offset = -1;
    ~Taken() { PKCS7_free(token); }
};

void Take(const Bytes& file, Taken& out) {
    TSDContentInfo* tsd = ParseBytes(file);
    // ASSERT only leaves Take; accepted stays false, so the caller's ASSERT_TRUE then stops the
    // test.
    ASSERT_NE(tsd, nullptr);
    unsigned char* data = nullptr;
    out.accepted = TakeTimeStampedData(tsd, &out.token, &data, &out.length, &out.offset);
    // The data arrives as a new[] array, is copied into the vector and released; a null array
    // leaves data empty.
    if (data)
        out.data.assign(data, data + out.length);
    delete[] data;
    TSDContentInfo_free(tsd);
}

// A CRL of the test CA with no entries.
Bytes MakeCrl() {
    // Issued under the test CA's subject and signed with its key, with lastUpdate set to now and
    // no revoked entries. A negative length from i2d_X509_CRL yields an empty buffer through
    // max(n, 0).
    X509Ptr ca = LoadPkiCert("ca");
    PkeyPtr key = LoadPkiKey("ca");
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.get()));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_sign(crl, key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509_CRL(crl, &der);
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    ASN1_TIME_free(now);
    X509_CRL_free(crl);
    return out;
}

class TimeStampedDataTest : public ::testing::Test {
protected:
    const lumadex::testsupport::TestPki& pki = SharedTestPki();
    TempDir dir;
    // CR LF, a NUL, 0xFF and a bare LF make the content binary, so any text or line-ending
    // handling in the base64 cases would change it.
    const Bytes content = {'D', 'o', 'c', '\r', '\n', 0, 0xFF, '\n', 'x'};

    // Runs the maker over `content`; the file's bytes. The covered data goes to dir/covered.
    Bytes Make(std::vector<std::string> options, const Bytes* contentBytes = nullptr) {
        // Each call rewrites dir/content, so that file holds whatever the latest call wrote. --out
        // and --covered-out go in front of the caller's options.
        const std::string out = dir / "data.tsd";
        WriteBytes(dir / "content", contentBytes ? *contentBytes : content);
        options.insert(options.begin(), {"--out", out, "--covered-out", dir / "covered"});
        RunFixtureMaker("make_tsd.py", options);
        return ReadBytes(out);
    }
    std::vector<std::string> WithContentAndToken(std::vector<std::string> options) {
        options.insert(options.end(), {"--content", dir / "content", "--tsa-pki", pki.Dir()});
        return options;
    }
};

TEST_F(TimeStampedDataTest, CoveredDataAndOffsetFollowTheHashProtectedFlag) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool metadataInFront;
    };
    const std::vector<Case> cases = {
        {"no metadata, DER", {}, false},
        {"hash-protected metadata, DER", {"--hash-protected", "--file-name", "contratto.pdf", "--media-type", "application/pdf"}, true},
        {"hash-protected with other metadata", {"--hash-protected", "--other-meta", "2.5.4.3=nota", "--other-meta", "2.5.4.4=altra"}, true},
        {"metadata not hash-protected", {"--meta", "--file-name", "contratto.pdf"}, false},
        {"hash-protected, base64 with line breaks", {"--hash-protected", "--file-name", "a.txt", "--encoding", "base64"}, true},
        {"hash-protected, base64 on one line", {"--hash-protected", "--file-name", "a.txt", "--encoding", "base64-oneline"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Taken taken;
        // Every case reuses dir, so the file and dir/covered are overwritten each time and always
        // belong to the current case.
        Take(Make(WithContentAndToken(c.options)), taken);
        ASSERT_TRUE(taken.accepted);
        const Bytes covered = ReadBytes(dir / "covered");
        EXPECT_EQ(taken.data, covered);
        EXPECT_EQ(taken.length, int64_t(covered.size()));
        // With hash-protected metadata, the covered data is the metadata followed by the content.
        // The offset is where the content starts, and the leading 0x30 is the metadata's SEQUENCE
        // tag. Without it, the offset is 0 and the covered data is the content alone.
        if (c.metadataInFront) {
            ASSERT_GT(taken.offset, 0);
            EXPECT_EQ(Bytes(taken.data.begin() + taken.offset, taken.data.end()), content);
            EXPECT_EQ(taken.data[0], 0x30);
        } else {
            EXPECT_EQ(taken.offset, 0);
            EXPECT_EQ(taken.data, content);
        }
        // The token is the one the authority made over exactly these bytes.
        ASSERT_NE(taken.token, nullptr);
        EXPECT_TRUE(CTimeStampCli::IsTimeStampToken(taken.token));
        // Verifying over taken.data rather than content checks that the token also covers any
        // metadata in front.
        EXPECT_EQ(CTimeStampCli::VerifyToken(taken.data.data(), int(taken.data.size()), taken.token, nullptr, nullptr,
                                             nullptr, 0),
                  0);
    }
}

TEST_F(TimeStampedDataTest, HashProtectedMetadataIsCoveredAsWrittenEvenWhenNotDer) {
    Bytes file = Make(WithContentAndToken({"--hash-protected", "--file-name", "a.txt"}));
    Bytes covered = ReadBytes(dir / "covered");
    // BER allows any non-zero byte for TRUE; the covered data is what the file holds.
    const Bytes derTrue = {0x01, 0x01, 0xFF};
    // The first TRUE found in the file gets its value byte changed from 0xFF to 0x01, which BER
    // accepts and DER does not. The same byte is changed in the expected covered data, so the
    // loader must return the bytes as the file holds them, not a re-encoding.
    auto at = std::search(file.begin(), file.end(), derTrue.begin(), derTrue.end());
    ASSERT_NE(at, file.end());
    at[2] = 0x01;
    covered[std::search(covered.begin(), covered.end(), derTrue.begin(), derTrue.end()) - covered.begin() + 2] = 0x01;

    Taken taken;
    Take(file, taken);
    ASSERT_TRUE(taken.accepted);
    EXPECT_EQ(taken.data, covered);
}

TEST_F(TimeStampedDataTest, OnlyTheFirstTimeStampCountsAndItsCrlJoinsIt) {
    // A second token over other data: choosing it would not verify against the covered data.
    const Bytes other = {'a', 'l', 't', 'r', 'o'};
    // The second token is made first, over other. The first token's call then writes content back
    // to dir/content, and the final file embeds that. Swapping the two calls would leave other as
    // the embedded data.
    Make({"--content", dir / "content", "--tsa-pki", pki.Dir(), "--token-out", dir / "second.der"}, &other);
    Make({"--content", dir / "content", "--tsa-pki", pki.Dir(), "--token-out", dir / "first.der"});
    WriteBytes(dir / "crl.der", MakeCrl());

    Taken taken;
    Take(Make({"--content", dir / "content", "--token", dir / "first.der", "--token", dir / "second.der", "--crl",
               dir / "crl.der"}),
         taken);
    ASSERT_TRUE(taken.accepted);
    ASSERT_NE(taken.token, nullptr);
    EXPECT_EQ(CTimeStampCli::VerifyToken(taken.data.data(), int(taken.data.size()), taken.token, nullptr, nullptr,
                                         nullptr, 0),
              0);
    ASSERT_TRUE(PKCS7_type_is_signed(taken.token));
    // The CRL handed to the maker must sit inside the chosen token's SignedData, as its only CRL.
    EXPECT_EQ(sk_X509_CRL_num(taken.token->d.sign->crl), 1);
}

TEST_F(TimeStampedDataTest, DataByReferenceOrOtherEvidenceIsNotTaken) {
    Make({"--content", dir / "content", "--tsa-pki", pki.Dir(), "--token-out", dir / "token.der"});
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"data only by URI", {"--data-uri", "https://example.it/contratto.pdf", "--token", dir / "token.der"}},
        {"evidence record", {"--content", dir / "content", "--evidence", "ers"}},
        {"other evidence", {"--content", dir / "content", "--evidence", "other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSDContentInfo* tsd = ParseBytes(Make(c.options));
        ASSERT_NE(tsd, nullptr);  // well-formed; just not what the loader takes
        // Values no real call would produce: a rejected file must leave every output exactly as it
        // was.
        PKCS7* token = reinterpret_cast<PKCS7*>(1);
        unsigned char* data = reinterpret_cast<unsigned char*>(1);
        int64_t length = -7, offset = -7;
        EXPECT_FALSE(TakeTimeStampedData(tsd, &token, &data, &length, &offset));
        EXPECT_EQ(token, reinterpret_cast<PKCS7*>(1));
        EXPECT_EQ(data, reinterpret_cast<unsigned char*>(1));
        EXPECT_EQ(length, -7);
        EXPECT_EQ(offset, -7);
        TSDContentInfo_free(tsd);
    }
}

TEST_F(TimeStampedDataTest, OtherContentTypeIsNotTaken) {
    Bytes file = Make(WithContentAndToken({}));
    // The last arc of id-ct-timestampedData (31) made 30.
    const Bytes oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x1F};
    auto at = std::search(file.begin(), file.end(), oid.begin(), oid.end());
    ASSERT_NE(at, file.end());
    // Turns the last OID byte from 0x1F into 0x1E; the file stays well-formed but has another
    // content type.
    at[oid.size() - 1] = 0x1E;
    TSDContentInfo* tsd = ParseBytes(file);
    ASSERT_NE(tsd, nullptr);
    // All outputs are null, so the call has to refuse without storing through any of them.
    EXPECT_FALSE(TakeTimeStampedData(tsd, nullptr, nullptr, nullptr, nullptr));
    TSDContentInfo_free(tsd);
}

TEST_F(TimeStampedDataTest, DamagedInputGivesNothing) {
    const Bytes file = Make(WithContentAndToken({"--hash-protected"}));
    // Prefixes in steps of 61 bytes, starting with the empty one: for a 200-byte file, cuts 0, 61,
    // 122 and 183. None may parse.
    for (size_t cut = 0; cut < file.size(); cut += 61) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(ParseBytes(Bytes(file.begin(), file.begin() + long(cut))), nullptr);
    }

    // Deep nesting: constructed headers one inside the other, each claiming what follows.
    Bytes nested;
    const size_t depth = 200000;
    for (size_t i = 0; i < depth; ++i) {
        // Each header is five bytes, and its length covers every header after it. Header 0 of
        // 200000 claims 199999 * 5 = 999995 bytes, and the last claims 0. The parser must return
        // null rather than descend 200000 levels.
        const size_t remaining = (depth - i - 1) * 5;
        nested.insert(nested.end(), {0x30, 0x83, static_cast<unsigned char>(remaining >> 16),
                                     static_cast<unsigned char>(remaining >> 8), static_cast<unsigned char>(remaining)});
    }
    EXPECT_EQ(ParseBytes(nested), nullptr);

    // A length far beyond the input, and text that is neither DER nor base64.
    EXPECT_EQ(ParseBytes({0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x06, 0x01}), nullptr);
    const std::string text = "Questo non e' un file marcato.\r\n";
    EXPECT_EQ(ParseBytes(Bytes(text.begin(), text.end())), nullptr);
    EXPECT_EQ(ParseBytes({}), nullptr);
}

TEST_F(TimeStampedDataTest, StreamIsRewoundForTheNextReader) {
    const Bytes file = Make(WithContentAndToken({"--encoding", "base64"}));
    BIO* in = BIO_new_mem_buf(file.data(), int(file.size()));
    TSDContentInfo* tsd = ParseTsdContentInfo(in);
    EXPECT_NE(tsd, nullptr);
    // After parsing base64 input, every byte of the file is still pending, so the next reader of
    // the same BIO starts from the beginning.
    EXPECT_EQ(BIO_pending(in), int(file.size()));
    TSDContentInfo_free(tsd);
    BIO_free(in);
}

}  // namespace
