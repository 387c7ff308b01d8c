/*
 * Exercises the PKCS#7 helpers of Pkcs7Content: the tests for content of a type outside the six
 * PKCS#7 types, the signingTime reader, and DecryptSignerDigest on signed-and-enveloped data.
 * Signatures are built with OpenSSL from the test PKI's "signer" and "encrypt" keys. Where the
 * library receives messages as DER, the helpers serialize the message and parse it back before any
 * call. The SignerDigestTest fixture can rewrite the signer's encrypted digest with the envelope's
 * content key. The failure tests then check that a refused call leaves those bytes as they were.
 */
#include "library/signature/Pkcs7Content.h"

#include "SignatureFixtures.h"
#include "engines/common/Asn1Time.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <ctime>
#include <string>

namespace {

// Deleter so that Pkcs7Ptr releases the whole structure with PKCS7_free when it goes out of scope.
struct Pkcs7Free {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// The payload signed by every helper; the decryption test compares the recovered content against
// it byte for byte.
const std::string CONTENT = "Contenuto del documento firmato";

// Returns an empty PKCS7 whose type and body are set for the given NID. EXPECT rather than ASSERT
// lets the helper still return a pointer when the type is refused.
Pkcs7Ptr Pkcs7OfType(int nid)
{
    Pkcs7Ptr p7(PKCS7_new());
    EXPECT_TRUE(PKCS7_set_type(p7.get(), nid)) << nid;
    return p7;
}

// A CMS signed-data of the given encapsulated content type, read back as PKCS#7, as the library
// reads time-stamp tokens.
Pkcs7Ptr SignedWithContentType(int contentNid)
{
    // CMS_PARTIAL keeps the structure open, so the encapsulated content type can be set before
    // CMS_final hashes and signs the data. Encoding to DER and decoding with d2i_PKCS7 turns the
    // CMS object into the PKCS7 structure the library works on.
    X509Ptr cert = LoadPkiCert("signer");
    PkeyPtr key = LoadPkiKey("signer");
    BIO* data = BIO_new_mem_buf(CONTENT.data(), static_cast<int>(CONTENT.size()));
    const unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    CMS_ContentInfo* cms = CMS_sign(cert.get(), key.get(), nullptr, nullptr, flags);
    Pkcs7Ptr p7;
    if (cms != nullptr && CMS_set1_eContentType(cms, OBJ_nid2obj(contentNid)) && CMS_final(cms, data, nullptr, flags)) {
        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &der);
        const unsigned char* p = der;
        p7.reset(d2i_PKCS7(nullptr, &p, length));
        OPENSSL_free(der);
    }
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    EXPECT_NE(p7, nullptr);
    return p7;
}

// Each of the six standard PKCS#7 types must answer 0 to both predicates, and so must a null
// pointer.
TEST(Pkcs7ContentTypeTest, SixPkcs7TypesAreNotOther)
{
    for (int nid : {NID_pkcs7_data, NID_pkcs7_signed, NID_pkcs7_enveloped, NID_pkcs7_signedAndEnveloped,
                    NID_pkcs7_digest, NID_pkcs7_encrypted}) {
        Pkcs7Ptr p7 = Pkcs7OfType(nid);
        EXPECT_EQ(IsOtherContentType(p7.get()), 0) << OBJ_nid2sn(nid);
        EXPECT_EQ(IsOtherOctetContent(p7.get()), 0) << OBJ_nid2sn(nid);
    }
    EXPECT_EQ(IsOtherContentType(nullptr), 0);
    EXPECT_EQ(IsOtherOctetContent(nullptr), 0);
}

// The outer token is ordinary signed data. Only its inner contents carry the TSTInfo type, which
// the predicates must see as other content held in an octet string. With the data type as a
// control, the inner contents must answer 0.
TEST(Pkcs7ContentTypeTest, TimeStampInfoIsOtherOctetContent)
{
    Pkcs7Ptr token = SignedWithContentType(NID_id_smime_ct_TSTInfo);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(IsOtherContentType(token.get()), 0);
    PKCS7* inner = token->d.sign->contents;
    EXPECT_EQ(IsOtherContentType(inner), 1);
    EXPECT_EQ(IsOtherOctetContent(inner), 1);

    Pkcs7Ptr plain = SignedWithContentType(NID_pkcs7_data);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(IsOtherOctetContent(plain->d.sign->contents), 0);
}

TEST(Pkcs7ContentTypeTest, OtherContentNotInAnOctetString)
{
    // The type is set straight on the structure and d.other stays null, so the message counts as
    // other content but has no octets to read.
    Pkcs7Ptr p7(PKCS7_new());
    p7->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
    EXPECT_EQ(IsOtherContentType(p7.get()), 1);
    EXPECT_EQ(IsOtherOctetContent(p7.get()), 0);  // detached: no content at all

    // Content present but encoded as a SEQUENCE rather than an OCTET STRING must still fail the
    // octet check.
    p7->d.other = ASN1_TYPE_new();
    ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(sequence, "\x30\x00", 2);
    ASN1_TYPE_set(p7->d.other, V_ASN1_SEQUENCE, sequence);
    EXPECT_EQ(IsOtherContentType(p7.get()), 1);
    EXPECT_EQ(IsOtherOctetContent(p7.get()), 0);
}

// A PKCS#7 signature of CONTENT by the test PKI's signer; prepare runs on the signer before the
// signature is finished (to add or replace signed attributes).
Pkcs7Ptr SignWith(int flags, void (*prepare)(PKCS7_SIGNER_INFO*) = nullptr)
{
    // PKCS7_PARTIAL delays signing so that prepare can edit the first signer's attributes before
    // PKCS7_final computes the signature. The later test expecting 2051 shows that a signingTime
    // added there is kept, not overwritten.
    X509Ptr cert = LoadPkiCert("signer");
    PkeyPtr key = LoadPkiKey("signer");
    BIO* data = BIO_new_mem_buf(CONTENT.data(), static_cast<int>(CONTENT.size()));
    Pkcs7Ptr p7(PKCS7_sign(cert.get(), key.get(), nullptr, nullptr, flags | PKCS7_BINARY | PKCS7_PARTIAL));
    EXPECT_NE(p7, nullptr);
    if (p7 != nullptr) {
        if (prepare != nullptr)
            prepare(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0));
        EXPECT_TRUE(PKCS7_final(p7.get(), data, flags | PKCS7_BINARY));
    }
    BIO_free(data);
    return p7;
}

// Only the first signer is inspected; every message built here has exactly one.
PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7)
{
    return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
}

// Copies the signature bytes into a string so that tests can compare them before and after a call
// changes enc_digest.
std::string EncryptedDigest(PKCS7* p7)
{
    const ASN1_OCTET_STRING* digest = FirstSigner(p7)->enc_digest;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)), ASN1_STRING_length(digest));
}

TEST(SigningTimeTest, ReadsTheSignedAttribute)
{
    // With default flags a UTCTime signingTime of the current time is added; the 600-second
    // tolerance absorbs clock skew and slow runs.
    Pkcs7Ptr p7 = SignWith(0);
    ASSERT_NE(p7, nullptr);
    const ASN1_TIME* time = GetSigningTimeAttribute(FirstSigner(p7.get()));
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(ASN1_STRING_type(time), V_ASN1_UTCTIME);
    EXPECT_NEAR(static_cast<double>(Asn1TimeToTime(time)), static_cast<double>(std::time(nullptr)), 600);
}

TEST(SigningTimeTest, GeneralizedTimeAfter2049)
{
    Pkcs7Ptr p7 = SignWith(0, [](PKCS7_SIGNER_INFO* si) {
        // UTCTime cannot hold 2051.
        ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_new();
        ASN1_GENERALIZEDTIME_set_string(time, "20510101120000Z");
        PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, V_ASN1_GENERALIZEDTIME, time);
    });
    ASSERT_NE(p7, nullptr);
    const ASN1_TIME* time = GetSigningTimeAttribute(FirstSigner(p7.get()));
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(ASN1_STRING_type(time), V_ASN1_GENERALIZEDTIME);
    // 2556187200 is 2051-01-01 12:00:00 UTC in seconds since 1970: 29585 days (81 years, 20 of
    // them leap) × 86400, plus 43200.
    EXPECT_EQ(Asn1TimeToTime(time), 2556187200);
}

TEST(SigningTimeTest, AbsentOrNotATime)
{
    // PKCS7_NOATTR writes no signed attributes, so there is no signingTime to find.
    Pkcs7Ptr bare = SignWith(PKCS7_NOATTR);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(GetSigningTimeAttribute(FirstSigner(bare.get())), nullptr);

    // A signingTime attribute holding an OCTET STRING is present but is not a time, and must be
    // reported as absent.
    Pkcs7Ptr odd = SignWith(0, [](PKCS7_SIGNER_INFO* si) {
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("ieri"), 4);
        PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, V_ASN1_OCTET_STRING, value);
    });
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(GetSigningTimeAttribute(FirstSigner(odd.get())), nullptr);
    EXPECT_EQ(GetSigningTimeAttribute(nullptr), nullptr);
}

// A signed-and-enveloped PKCS#7 from the signer to the "encrypt" certificate, as OpenSSL writes
// it: its encrypted digest is a plain signature.
class SignerDigestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signerCert = LoadPkiCert("signer");
        signerKey = LoadPkiKey("signer");
        recipientCert = LoadPkiCert("encrypt");
        recipientKey = LoadPkiKey("encrypt");
        ASSERT_TRUE(signerCert && signerKey && recipientCert && recipientKey);

        // The signature, certificate, recipient and cipher must all be in place before
        // PKCS7_dataInit opens the stream that signs and encrypts the content.
        p7 = Pkcs7OfType(NID_pkcs7_signedAndEnveloped);
        ASSERT_NE(PKCS7_add_signature(p7.get(), signerCert.get(), signerKey.get(), EVP_sha256()), nullptr);
        ASSERT_TRUE(PKCS7_add_certificate(p7.get(), signerCert.get()));
        ASSERT_NE(PKCS7_add_recipient(p7.get(), recipientCert.get()), nullptr);
        ASSERT_TRUE(PKCS7_set_cipher(p7.get(), EVP_aes_128_cbc()));
        BIO* bio = PKCS7_dataInit(p7.get(), nullptr);
        ASSERT_NE(bio, nullptr);
        BIO_write(bio, CONTENT.data(), static_cast<int>(CONTENT.size()));
        (void)BIO_flush(bio);  // the cipher's last block
        ASSERT_TRUE(PKCS7_dataFinal(p7.get(), bio));
        BIO_free_all(bio);
        // Read back as the library receives it.
        unsigned char* der = nullptr;
        const int length = i2d_PKCS7(p7.get(), &der);
        const unsigned char* p = der;
        // Reparsed from DER so the tests act on a decoded structure; signature then keeps the
        // untouched plain digest for later comparison.
        p7.reset(d2i_PKCS7(nullptr, &p, length));
        OPENSSL_free(der);
        ASSERT_NE(p7, nullptr);
        signature = Digest();
    }

    std::string Digest() { return EncryptedDigest(p7.get()); }

    // Encrypts the signature with the envelope's content-encryption key, as producers of
    // signed-and-enveloped data that follow PKCS#7 to the letter do.
    void EncryptDigest()
    {
        PKCS7_SIGN_ENVELOPE* envelope = p7->d.signed_and_enveloped;
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(envelope->recipientinfo, 0);
        // Opens the recipient's wrapped content-encryption key with its private key to recover the
        // symmetric key.
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(recipientKey.get(), nullptr);
        unsigned char key[512];  // RSA wants room for a whole modulus
        size_t keyLength = sizeof key;
        ASSERT_GT(EVP_PKEY_decrypt_init(pctx), 0);
        ASSERT_GT(EVP_PKEY_decrypt(pctx, key, &keyLength, ASN1_STRING_get0_data(ri->enc_key),
                                   ASN1_STRING_length(ri->enc_key)),
                  0);
        EVP_PKEY_CTX_free(pctx);

        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The cipher is chosen first so that EVP_CIPHER_asn1_to_param can read the IV from the
        // envelope's algorithm parameter. The key is then added with a null IV, which keeps the IV
        // already loaded.
        ASSERT_GT(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, nullptr, nullptr), 0);
        ASSERT_GT(EVP_CIPHER_asn1_to_param(ctx, envelope->enc_data->algorithm->parameter), 0);
        ASSERT_GT(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr), 0);
        unsigned char out[512];
        int length = 0;
        int finalLength = 0;
        ASSERT_GT(EVP_EncryptUpdate(ctx, out, &length, reinterpret_cast<const unsigned char*>(signature.data()),
                                    static_cast<int>(signature.size())),
                  0);
        ASSERT_GT(EVP_EncryptFinal_ex(ctx, out + length, &finalLength), 0);
        EVP_CIPHER_CTX_free(ctx);
        // The signature is swapped for its CBC encryption. Padding adds 1 to 16 bytes, so a length
        // change proves the digest really was replaced.
        ASN1_STRING_set(FirstSigner(p7.get())->enc_digest, out, length + finalLength);
        encrypted = Digest();
        ASSERT_NE(encrypted.size(), signature.size());
    }

    X509Ptr signerCert;
    PkeyPtr signerKey;
    X509Ptr recipientCert;
    PkeyPtr recipientKey;
    Pkcs7Ptr p7;
    std::string signature;
    std::string encrypted;
};

TEST_F(SignerDigestTest, PlainSignatureIsAcceptedUnchanged)
{
    // A digest that is already a plain signature must be accepted and its bytes left untouched.
    EXPECT_EQ(DecryptSignerDigest(p7.get(), recipientKey.get(), recipientCert.get()), 1);
    EXPECT_EQ(Digest(), signature);
}

TEST_F(SignerDigestTest, EncryptedDigestIsDecryptedAndThenVerifies)
{
    ASSERT_NO_FATAL_FAILURE(EncryptDigest());
    EXPECT_EQ(DecryptSignerDigest(p7.get(), recipientKey.get(), recipientCert.get()), 1);
    EXPECT_EQ(Digest(), signature);

    // After the digest is restored, the content must decrypt to CONTENT and the signature must
    // verify over it against the signer's certificate.
    BIO* content = PKCS7_dataDecode(p7.get(), recipientKey.get(), nullptr, recipientCert.get());
    ASSERT_NE(content, nullptr);
    char buffer[256];
    std::string read;
    for (int n; (n = BIO_read(content, buffer, sizeof buffer)) > 0;)
        read.append(buffer, n);
    EXPECT_EQ(read, CONTENT);
    EXPECT_EQ(PKCS7_signatureVerify(content, p7.get(), FirstSigner(p7.get()), signerCert.get()), 1);
    BIO_free_all(content);
}

TEST_F(SignerDigestTest, FailuresLeaveTheSignerUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(EncryptDigest());
    PKCS7_SIGN_ENVELOPE* envelope = p7->d.signed_and_enveloped;

    // No recipient info for the signer's certificate; the signer's key cannot open the key.
    EXPECT_EQ(DecryptSignerDigest(p7.get(), signerKey.get(), signerCert.get()), 0);
    EXPECT_EQ(DecryptSignerDigest(p7.get(), signerKey.get(), recipientCert.get()), 0);
    EXPECT_EQ(DecryptSignerDigest(p7.get(), nullptr, recipientCert.get()), 0);
    EXPECT_EQ(Digest(), encrypted);

    // A digest cut short of a whole cipher block.
    ASN1_STRING_set(FirstSigner(p7.get())->enc_digest, encrypted.data(), static_cast<int>(encrypted.size()) - 1);
    EXPECT_EQ(DecryptSignerDigest(p7.get(), recipientKey.get(), recipientCert.get()), 0);
    EXPECT_EQ(Digest(), encrypted.substr(0, encrypted.size() - 1));
    ASN1_STRING_set(FirstSigner(p7.get())->enc_digest, encrypted.data(), static_cast<int>(encrypted.size()));

    // A content cipher nobody knows.
    ASN1_OBJECT* known = envelope->enc_data->algorithm->algorithm;
    // The known OID is kept aside and put back, so later steps run on an intact envelope.
    envelope->enc_data->algorithm->algorithm = OBJ_txt2obj("1.2.3.4.5", 1);
    EXPECT_EQ(DecryptSignerDigest(p7.get(), recipientKey.get(), recipientCert.get()), 0);
    ASN1_OBJECT_free(envelope->enc_data->algorithm->algorithm);
    envelope->enc_data->algorithm->algorithm = known;
    EXPECT_EQ(Digest(), encrypted);

    // The IV missing from the cipher's parameters.
    ASN1_TYPE* parameter = envelope->enc_data->algorithm->parameter;
    // A null parameter gives no IV to load, so decryption must fail before touching the digest.
    envelope->enc_data->algorithm->parameter = nullptr;
    EXPECT_EQ(DecryptSignerDigest(p7.get(), recipientKey.get(), recipientCert.get()), 0);
    envelope->enc_data->algorithm->parameter = parameter;
    EXPECT_EQ(Digest(), encrypted);

    // Other PKCS#7 types are not handled.
    Pkcs7Ptr signedOnly = SignWith(0);
    ASSERT_NE(signedOnly, nullptr);
    const std::string before = EncryptedDigest(signedOnly.get());
    EXPECT_EQ(DecryptSignerDigest(signedOnly.get(), recipientKey.get(), recipientCert.get()), 0);
    EXPECT_EQ(EncryptedDigest(signedOnly.get()), before);
    EXPECT_EQ(DecryptSignerDigest(nullptr, recipientKey.get(), recipientCert.get()), 0);

    // Still decryptable after all the refusals.
    EXPECT_EQ(DecryptSignerDigest(p7.get(), recipientKey.get(), recipientCert.get()), 1);
    EXPECT_EQ(Digest(), signature);
}

}  // namespace
