// Entrust archive files made by testing/fixtures/make_entrust.py from the test PKI, read back and
// opened with OpenSSL's own PKCS#7 routines.
#include "library/signature/EntrustFile.h"
#include "library/signature/VerificationMark.h"
#include "library/signature/ZipCertificates.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <zlib.h>

#include "library/signature/tests/FormatTestUtil.h"
#include "library/signature/tests/SignatureFixtures.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using namespace formattest;

namespace {

// Deleter so that Pkcs7Ptr frees the parsed structure with PKCS7_free.
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// Wraps the bytes in a memory BIO that is freed right after parsing; the caller owns the result.
// maxInflated is lowered only by tests that probe the inflation limit.
Pkcs7Ptr Parse(const Bytes& archive, int64_t maxInflated = ENTRUST_MAX_INFLATED) {
    BIO* in = BIO_new_mem_buf(archive.data(), int(archive.size()));
    PKCS7* p7 = ParseEntrustArchive(in, maxInflated);
    BIO_free(in);
    return Pkcs7Ptr(p7);
}

// Text with every byte value and line ends of both kinds, so that a body that is not carried
// byte for byte shows.
Bytes SampleContent(size_t size, unsigned seed = 7) {
    // A fixed seed makes the same bytes on every run; each 32-bit draw keeps only its low byte.
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<unsigned char>(random());
    return out;
}

class EntrustFileTest : public ::testing::Test {
protected:
    const lumadex::testsupport::TestPki& pki = SharedTestPki();
    TempDir dir;

    // Runs the fixture maker over content with the given options; the archive's bytes.
    Bytes Make(const Bytes& content, std::vector<std::string> options) {
        // Fixed names inside the test's directory, so each Make overwrites the previous files; the
        // archive is read back before any later call.
        const std::string contentPath = dir / "content.bin";
        const std::string outPath = dir / "archive.ent";
        WriteBytes(contentPath, content);
        // --out and --content go first, followed by the caller's options in their own order.
        options.insert(options.begin(), {"--out", outPath, "--content", contentPath});
        RunFixtureMaker("make_entrust.py", options);
        return ReadBytes(outPath);
    }

    std::vector<std::string> Signer(const std::string& kind = "signer") {
        // The kind chooses a matching certificate and key pair from the shared test PKI.
        return {"--signer-cert", pki.CertPem(kind), "--signer-key", pki.KeyPem(kind)};
    }

    // The decrypted content of an enveloped or signed-and-enveloped p7 for the "encrypt" key.
    Bytes Decrypt(PKCS7* p7) {
        X509Ptr cert = LoadPkiCert("encrypt");
        PkeyPtr key = LoadPkiKey("encrypt");
        // Decrypts with the encrypt key and its certificate. A failed decode gives an empty
        // result, which then differs from any non-empty content.
        BIO* content = PKCS7_dataDecode(p7, key.get(), nullptr, cert.get());
        Bytes out = content ? ReadAll(content) : Bytes();
        BIO_free_all(content);
        return out;
    }

    // The signed content when the only signer's signature holds.
    Bytes VerifiedContent(PKCS7* p7) {
        BIO* out = BIO_new(BIO_s_mem());
        Bytes content;
        // PKCS7_NOVERIFY skips checking the signer's certificate chain, so only the signature over
        // the content decides. A failure leaves the result empty.
        if (PKCS7_verify(p7, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY) == 1)
            content = ReadAll(out);
        BIO_free(out);
        return content;
    }
};

TEST_F(EntrustFileTest, SignedArchiveGivesSignedDataThatVerifies) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        size_t size;
    };
    const std::vector<Case> cases = {
        {"base64 body", {}, 3000},
        {"raw body", {"--raw-body"}, 3000},
        {"SHA-1 digest", {"--digest", "sha1"}, 100},
        {"compressed", {"--compress"}, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes content = SampleContent(c.size);
        content[0] = 'A';  // a raw body must not begin like an empty line
        content[1] = 'B';
        std::vector<std::string> options = {"--mode", "signed"};
        for (const auto& o : Signer())
            options.push_back(o);
        options.insert(options.end(), c.options.begin(), c.options.end());
        // The signer options come before the case's own, so every archive has the same signer and
        // mode.
        Pkcs7Ptr p7 = Parse(Make(content, options));
        ASSERT_TRUE(p7);
        ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
        // Not detached: the content travels inside the structure, and VerifiedContent needs no
        // separate data.
        EXPECT_FALSE(PKCS7_get_detached(p7.get()));
        STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
        ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
        // No signed attributes, so the signature covers the content itself.
        EXPECT_EQ(PKCS7_get_signed_attributes(sk_PKCS7_SIGNER_INFO_value(signers, 0)), nullptr);
        EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 1);
        EXPECT_EQ(VerifiedContent(p7.get()), content);
    }
}

TEST_F(EntrustFileTest, CompressedSignedContentThatExpandsManyTimesIsInflated) {
    // Far more than twice the compressed size: a one-call inflation into twice the room fails.
    Bytes content;
    // 4000 lines of 29 bytes each, 116000 bytes in all; the assertion below requires the archive
    // to be under a tenth of that.
    for (int i = 0; i < 4000; ++i)
        for (char c : std::string("riga ripetuta del documento\r\n"))
            content.push_back(static_cast<unsigned char>(c));
    std::vector<std::string> options = {"--mode", "signed", "--compress"};
    for (const auto& o : Signer())
        options.push_back(o);
    Bytes archive = Make(content, options);
    ASSERT_LT(archive.size() * 10, content.size());

    Pkcs7Ptr p7 = Parse(archive);
    ASSERT_TRUE(p7);
    EXPECT_EQ(VerifiedContent(p7.get()), content);

    // The same archive, but inflating beyond a limit is refused rather than allocated.
    EXPECT_FALSE(Parse(archive, int64_t(content.size()) - 1));
}

TEST_F(EntrustFileTest, EncryptedArchiveGivesEnvelopeThatDecrypts) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"recipient by certificate", {"--recipient", pki.CertPem("encrypt")}},
        {"recipient by issuer and serial", {"--recipient-id", pki.CertPem("encrypt")}},
        {"AES-256", {"--recipient", pki.CertPem("encrypt"), "--cipher", "aes-256-cbc"}},
        {"raw body", {"--recipient", pki.CertPem("encrypt"), "--raw-body"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes content = SampleContent(2500, 11);
        content[0] = 'A';
        content[1] = 'B';
        std::vector<std::string> options = {"--mode", "encrypted"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Pkcs7Ptr p7 = Parse(Make(content, options));
        ASSERT_TRUE(p7);
        ASSERT_TRUE(PKCS7_type_is_enveloped(p7.get()));
        // Version 0 marks an uncompressed envelope; the compressed test expects
        // ENTRUST_COMPRESSED_VERSION instead.
        EXPECT_EQ(ASN1_INTEGER_get(p7->d.enveloped->version), 0);
        ASSERT_EQ(sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo), 1);
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
        // The serial of the PKI's encrypt certificate, which must come through with either way of
        // naming the recipient.
        EXPECT_EQ(ASN1_INTEGER_get(ri->issuer_and_serial->serial), 0x1003);
        EXPECT_EQ(OBJ_obj2nid(ri->key_enc_algor->algorithm), NID_rsaEncryption);
        EXPECT_EQ(Decrypt(p7.get()), content);
    }
}

TEST_F(EntrustFileTest, SignedAndEncryptedArchiveCarriesTheSignerAndItsSignature) {
    const Bytes content = ToBytes("Contratto firmato e cifrato.\r\n");
    std::vector<std::string> options = {"--mode", "encrypted", "--recipient", pki.CertPem("encrypt")};
    for (const auto& o : Signer())
        options.push_back(o);
    Pkcs7Ptr p7 = Parse(Make(content, options));
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signedAndEnveloped(p7.get()));
    EXPECT_EQ(Decrypt(p7.get()), content);

    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(signers), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    EXPECT_EQ(ASN1_INTEGER_get(si->issuer_and_serial->serial), 0x1001);
    EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha256);
    ASSERT_EQ(sk_X509_num(p7->d.signed_and_enveloped->cert), 1);

    // The signature as read is the signer's PKCS#1 signature over the content.
    EVP_PKEY* key = X509_get0_pubkey(sk_X509_value(p7->d.signed_and_enveloped->cert, 0));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, si->enc_digest->data, size_t(si->enc_digest->length), content.data(),
                               content.size()),
              1);
    EVP_MD_CTX_free(ctx);
}

TEST_F(EntrustFileTest, CompressedEncryptedArchiveIsVersionFiveAndInflatesInBlocks) {
    Bytes content;
    for (int i = 0; i < 3000; ++i)
        content.push_back(static_cast<unsigned char>("abcdefgh\n"[i % 9]));
    Pkcs7Ptr p7 = Parse(Make(content, {"--mode", "encrypted", "--recipient", pki.CertPem("encrypt"), "--compress"}));
    ASSERT_TRUE(p7);
    EXPECT_EQ(ASN1_INTEGER_get(p7->d.enveloped->version), ENTRUST_COMPRESSED_VERSION);

    // Decryption gives back the compressed bytes, which are then inflated separately.
    const Bytes compressed = Decrypt(p7.get());
    ASSERT_FALSE(compressed.empty());
    EntrustInflateState* state = nullptr;
    Bytes inflated;
    int64_t total = 0;
    // Blocks of 1024 bytes; the last block is shorter. The first block goes in with index 0 and a
    // null state, and later calls carry the state and the running total forward.
    for (size_t at = 0, call = 0; at < compressed.size(); at += 1024, ++call) {
        const size_t block = std::min<size_t>(1024, compressed.size() - at);
        ASSERT_EQ(InflateBuffer(&state, int(call), compressed.data() + at, int64_t(block), &inflated, &total), 0);
    }
    EXPECT_TRUE(InflateBufferFinished(state));
    EXPECT_EQ(total, int64_t(content.size()));
    EXPECT_EQ(inflated, content);
    // InflateBufferEnd releases the state and sets the pointer back to null.
    InflateBufferEnd(&state);
}

TEST_F(EntrustFileTest, ElevenRecipientsGiveTenRecipientInfos) {
    std::vector<std::string> options = {"--mode", "encrypted"};
    for (int i = 0; i < 11; ++i) {
        // The two ways of naming a recipient alternate, so the cap of ten holds for a mix of both.
        options.push_back(i % 2 ? "--recipient" : "--recipient-id");
        options.push_back(pki.CertPem("encrypt"));
    }
    Pkcs7Ptr p7 = Parse(Make(ToBytes("x"), options));
    ASSERT_TRUE(p7);
    EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo), 10);
}

TEST_F(EntrustFileTest, Base64BodyRunsPartedByTwoEmptyLinesDecodeEachOnTheirOwn) {
    const Bytes content = SampleContent(4000, 3);
    std::vector<std::string> base = {"--mode", "signed"};
    for (const auto& o : Signer())
        base.push_back(o);

    auto withOption = [&](std::vector<std::string> extra) {
        std::vector<std::string> options = base;
        options.insert(options.end(), extra.begin(), extra.end());
        return Make(content, options);
    };
    // The body is split into three base64 runs parted by two empty lines, each of which is decoded
    // on its own; the joined result must still verify.
    Bytes runs = withOption({"--base64-runs", "3"});
    Pkcs7Ptr p7 = Parse(runs);
    ASSERT_TRUE(p7);
    EXPECT_EQ(VerifiedContent(p7.get()), content);

    // One empty line inside one base64 text changes nothing.
    p7 = Parse(withOption({"--blank-line-every", "5"}));
    ASSERT_TRUE(p7);
    EXPECT_EQ(VerifiedContent(p7.get()), content);
}

TEST_F(EntrustFileTest, RawBodyKeepsAnIncompleteEndMarker) {
    // Both lines begin like the end marker but never complete it, so they must stay part of the
    // content byte for byte.
    const Bytes content = ToBytes("inizio\r\n[ENTRUST FILE quasi finito\r\n[ENTRUST FILE EN\r\nfine");
    std::vector<std::string> options = {"--mode", "signed", "--raw-body"};
    for (const auto& o : Signer())
        options.push_back(o);
    Pkcs7Ptr p7 = Parse(Make(content, options));
    ASSERT_TRUE(p7);
    EXPECT_EQ(VerifiedContent(p7.get()), content);
}

TEST_F(EntrustFileTest, ValueEndingOnAFullLineLeavesTheNextFieldAlone) {
    // A 3072-bit signature is 512 base64 characters: eight full value lines and no shorter one.
    // The recipient block that follows must still be read as a field, not as the value's end.
    const std::string key = dir / "big.key.pem", cert = dir / "big.cert.pem";
    int status = -1;
    // A self-signed 3072-bit certificate made for this test only, because the shared PKI's signer
    // key gives a signature of a different length.
    RunTool({"openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-subj", "/CN=Firmatario 3072", "-days", "2",
             "-keyout", key, "-out", cert},
            &status);
    ASSERT_EQ(status, 0);
    const Bytes content = ToBytes("contenuto");
    Pkcs7Ptr p7 = Parse(Make(content, {"--mode", "encrypted", "--signer-cert", cert, "--signer-key", key,
                                       "--recipient", pki.CertPem("encrypt")}));
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signedAndEnveloped(p7.get()));
    EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(p7->d.signed_and_enveloped->recipientinfo), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    // 3072 bits is 384 bytes, the size that fills exactly eight base64 lines.
    EXPECT_EQ(si->enc_digest->length, 384);
    EXPECT_EQ(Decrypt(p7.get()), content);
}

TEST_F(EntrustFileTest, DamagedArchivesAreRefused) {
    std::vector<std::string> signedOptions = {"--mode", "signed"};
    for (const auto& o : Signer())
        signedOptions.push_back(o);
    const std::string signedText = ToText(Make(ToBytes("dati firmati"), signedOptions));
    const std::string encryptedText =
        ToText(Make(ToBytes("dati cifrati"), {"--mode", "encrypted", "--recipient-id", pki.CertPem("encrypt")}));
    const std::string byCertificateText =
        ToText(Make(ToBytes("dati cifrati"), {"--mode", "encrypted", "--recipient", pki.CertPem("encrypt")}));
    // Each original must parse, so that every failure below comes from its edit alone.
    ASSERT_TRUE(Parse(ToBytes(signedText)));
    ASSERT_TRUE(Parse(ToBytes(encryptedText)));
    ASSERT_TRUE(Parse(ToBytes(byCertificateText)));

    // A missing search text is flagged, because the unchanged text would otherwise make its case
    // fail for the wrong reason.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    auto lineRemoved = [](std::string text, const std::string& start) {
        size_t at = text.find(start);
        EXPECT_NE(at, std::string::npos) << start;
        // Removes the line through its '\n', which leaves the rest of the header in place.
        return at == std::string::npos ? text : text.erase(at, text.find('\n', at) - at + 1);
    };
    // The serial number after the comma of the Recipient-ID-Asymmetric block.
    const size_t keyInfo = encryptedText.find("Key-Info:");
    // The serial runs from the last comma before Key-Info up to the '\r', comma included. Both
    // serial cases replace this whole span, the comma included.
    const size_t comma = encryptedText.rfind(',', keyInfo);
    const std::string serial = encryptedText.substr(comma, encryptedText.find('\r', comma) - comma);

    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"archive start not first", "Intestazione\r\n" + signedText},
        {"Proc-Type neither ENCRYPTED nor MIC-ONLY", replaced(signedText, "MIC-ONLY", "CLEAR")},
        {"no Proc-Type", lineRemoved(signedText, "Proc-Type:")},
        {"signed without MIC-Info", replaced(signedText, "MIC-Info:", "MIX-Info:")},
        {"unknown DEK-Info cipher", replaced(encryptedText, "DES-EDE3-CBC", "FOO-CBC")},
        {"IV of the wrong size", replaced(encryptedText, "DES-EDE3-CBC,", "DES-EDE3-CBC,00")},
        {"Compress-Info not CM-1",
         replaced(signedText, "Proc-Type: 2001,MIC-ONLY\r\n", "Proc-Type: 2001,MIC-ONLY\r\nCompress-Info: CM-2\r\n")},
        {"recipient serial 0", replaced(encryptedText, serial, ",0")},
        {"recipient serial missing", replaced(encryptedText, serial, "")},
        {"MIC-Info ending a recipient block", replaced(encryptedText, "Key-Info: RSA,", "MIC-Info: RSA-SHA256,RSA,")},
        {"Key-Info other than RSA after a certificate", replaced(byCertificateText, "Key-Info: RSA,", "Key-Info: DSA,")},
        {"no file end", replaced(signedText, "[ENTRUST FILE END]", "[ENTRUST FILE ...]")},
        {"no header end", replaced(signedText, "[ENTRUST HEADER END]", "[ENTRUST HEADER ...]")},
        {"no file start", replaced(signedText, "[ENTRUST FILE START]", "[ENTRUST FILE ...]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Parse(ToBytes(c.text)));
    }

    // Every truncation of a valid archive ends cleanly.
    const size_t fileEnd = signedText.find("[ENTRUST FILE END]") + 17;
    for (size_t cut = 0; cut < fileEnd; cut += 97) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(Parse(ToBytes(signedText.substr(0, cut))));
    }
    // Binary garbage behind a valid start line.
    Bytes garbage = ToBytes("[ENTRUST ARCHIVE START]\r\n");
    // 20000 random bytes behind the start line must end in a refusal.
    Bytes noise = SampleContent(20000, 5);
    garbage.insert(garbage.end(), noise.begin(), noise.end());
    EXPECT_FALSE(Parse(garbage));
}

TEST(EntrustInflateTest, OneStepUsesItsWholeBlockAndStaysWithinItsLimit) {
    // 1 KiB of compressed input that inflates to 4 MiB: far more than any one output room.
    const Bytes zeros(4 << 20, 0);
    // compressBound gives room for the worst case, and the buffer is then cut to the size
    // compress2 reports.
    uLongf size = compressBound(uLong(zeros.size()));
    Bytes compressed(size);
    ASSERT_EQ(compress2(compressed.data(), &size, zeros.data(), uLong(zeros.size()), 9), Z_OK);
    compressed.resize(size);

    EntrustInflateState* state = nullptr;
    Bytes out;
    int64_t total = 0;
    // The whole compressed block goes in with one call, and the state keeps the stream open across
    // calls.
    ASSERT_EQ(InflateBuffer(&state, 0, compressed.data(), int64_t(compressed.size()), &out, &total), 0);
    EXPECT_TRUE(InflateBufferFinished(state));
    EXPECT_EQ(total, int64_t(zeros.size()));
    EXPECT_EQ(out, zeros);
    // Bytes after the end of the stream are refused.
    const unsigned char extra[] = {1, 2, 3};
    // Data after the end of the stream is an error, and the error frees the state and sets it to
    // null.
    EXPECT_EQ(InflateBuffer(&state, 1, extra, sizeof extra, &out, &total), 1);
    EXPECT_EQ(state, nullptr);

    // A bomb: the limit ends the inflation with an error, and the output stays within it.
    out.clear();
    // The last argument lowers the limit to 1 MiB, a quarter of the stream's size, so the
    // inflation must stop with an error.
    EXPECT_EQ(InflateBuffer(&state, 0, compressed.data(), int64_t(compressed.size()), &out, &total, 1 << 20), 1);
    EXPECT_EQ(state, nullptr);
    EXPECT_LE(out.size(), size_t(1 << 20));

    // Damaged and truncated streams.
    out.clear();
    Bytes damaged = compressed;
    // Flipping the first byte damages the zlib header, so the stream is refused at once.
    damaged[0] ^= 0xFF;
    EXPECT_EQ(InflateBuffer(&state, 0, damaged.data(), int64_t(damaged.size()), &out, &total), 1);
    // Half a stream is not an error on its own; it only leaves the state unfinished, and
    // InflateBufferEnd must free it.
    EXPECT_EQ(InflateBuffer(&state, 0, compressed.data(), int64_t(compressed.size() / 2), &out, &total), 0);
    EXPECT_FALSE(InflateBufferFinished(state));
    InflateBufferEnd(&state);
    EXPECT_EQ(state, nullptr);
}

TEST(ZipCertificatesTest, ReadsOnlyCertificateEntriesWithLowercaseExtensions) {
    const auto& pki = SharedTestPki();
    const Bytes der = ReadBytes(pki.CertDer("ca"));
    ASSERT_FALSE(der.empty());
    TempDir dir;
    const std::string path = dir / "certs.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    const Bytes big(20000, 0x30);
    // Only ca.cer and ca.crt should be taken. The other entries have an uppercase extension,
    // another extension, no extension, bytes that are not a certificate, or a name that has .der
    // only in a folder part.
    const std::vector<std::pair<std::string, Bytes>> entries = {
        {"ca.cer", der}, {"ca.CER", der}, {"ca.txt", der}, {"rotto.der", ToBytes("non un certificato")},
        {"grande.crt", big}, {"nessuna", der}, {"cartella.der/ca", der}, {"ca.crt", der},
    };
    for (const auto& [name, bytes] : entries) {
        // With freep 0, libzip does not own the buffers, so entries must stay alive until
        // zip_close writes the archive.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);

    archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (zip_uint64_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(ReadCertificatesFromZip(archive, i, certs), 0) << entries[i].first;
    ASSERT_EQ(sk_X509_num(certs), 2);  // ca.cer and ca.crt
    for (int i = 0; i < sk_X509_num(certs); ++i)
        EXPECT_TRUE(HasVerificationMark(sk_X509_value(certs, i)));
    // An index beyond the archive's entries gives a non-zero code.
    EXPECT_NE(ReadCertificatesFromZip(archive, 99, certs), 0);
    sk_X509_pop_free(certs, X509_free);
    // The archive was opened read-only, so zip_discard closes it without writing.
    zip_discard(archive);
}

}  // namespace
