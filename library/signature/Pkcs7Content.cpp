/*
 * Answers questions about PKCS#7 structures (whether the content type is one of the six standard
 * types, a signer's signingTime) and, for signedAndEnveloped data, turns the first signer's
 * encrypted digest back into a plain signature. The decryption first finds the recipient entry of
 * the given certificate, recovers the content-encryption key with the private key, then decrypts
 * the digest with the envelope's content cipher. Every key and plaintext passes through
 * SecretBuffer, and OpenSSL contexts are held by unique_ptr deleters, so each early return wipes
 * and frees them.
 */
#include "library/signature/Pkcs7Content.h"

#include <openssl/objects.h>

#include <memory>
#include <vector>

namespace {

// Lets unique_ptr free the context on every early return of DecryptSignerDigest.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Wiped when it goes: it holds a content-encryption key or what that key decrypted.
class SecretBuffer {
public:
    // Zero-filled at the size given; the cleanse in the destructor runs on each exit path,
    // failures included.
    explicit SecretBuffer(size_t size) : bytes_(size) {}
    ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    unsigned char* Data() { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

// Matches on issuer name and serial number together, returning the first match in stack order;
// entries without issuer_and_serial are skipped, and null means no entry names cert.
PKCS7_RECIP_INFO* FindRecipient(STACK_OF(PKCS7_RECIP_INFO)* recipients, X509* cert)
{
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(recipients); ++i) {
        PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(recipients, i);
        if (ri->issuer_and_serial != nullptr &&
            X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 0 &&
            ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(cert)) == 0)
            return ri;
    }
    return nullptr;
}

// The content-encryption key of ri, decrypted with key into out; its length, or 0.
size_t DecryptContentKey(PKCS7_RECIP_INFO* ri, EVP_PKEY* key, SecretBuffer& out)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) <= 0)
        return 0;
    // length enters as the buffer's capacity and EVP_PKEY_decrypt replaces it with the bytes
    // actually written, which becomes the result.
    size_t length = out.Size();
    if (EVP_PKEY_decrypt(ctx.get(), out.Data(), &length, ASN1_STRING_get0_data(ri->enc_key),
                         static_cast<size_t>(ASN1_STRING_length(ri->enc_key))) <= 0)
        return 0;
    return length;
}

}  // namespace

int IsOtherContentType(const PKCS7* p7)
{
    if (p7 == nullptr || p7->type == nullptr)
        return 0;
    // An OID OpenSSL does not know maps to NID_undef and so reaches the default case, giving 1.
    switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_data:
    case NID_pkcs7_signed:
    case NID_pkcs7_enveloped:
    case NID_pkcs7_signedAndEnveloped:
    case NID_pkcs7_digest:
    case NID_pkcs7_encrypted:
        return 0;
    default:
        return 1;
    }
}

int IsOtherOctetContent(const PKCS7* p7)
{
    // The && chain is evaluated before ?:, so the result is 1 only when all three conditions hold.
    return IsOtherContentType(p7) && p7->d.other != nullptr && p7->d.other->type == V_ASN1_OCTET_STRING ? 1 : 0;
}

const ASN1_TIME* GetSigningTimeAttribute(PKCS7_SIGNER_INFO* si)
{
    if (si == nullptr)
        return nullptr;
    // Only the attribute's first value is read; a value of any other ASN.1 type gives null.
    const ASN1_TYPE* value = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
    if (value == nullptr)
        return nullptr;
    if (value->type == V_ASN1_UTCTIME)
        return value->value.utctime;
    if (value->type == V_ASN1_GENERALIZEDTIME)
        return value->value.generalizedtime;
    return nullptr;
}

int DecryptSignerDigest(PKCS7* p7, EVP_PKEY* key, X509* cert)
{
    if (p7 == nullptr || key == nullptr || cert == nullptr || !PKCS7_type_is_signedAndEnveloped(p7) ||
        p7->d.signed_and_enveloped == nullptr)
        return 0;
    PKCS7_SIGN_ENVELOPE* envelope = p7->d.signed_and_enveloped;
    // Only the first signer is handled; an empty signer stack yields null and the call returns 0.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(envelope->signer_info, 0);
    if (si == nullptr || si->enc_digest == nullptr || envelope->enc_data == nullptr ||
        envelope->enc_data->algorithm == nullptr)
        return 0;
    X509_ALGOR* algorithm = envelope->enc_data->algorithm;
    // The cipher is looked up by the short name of the algorithm's OID, so an algorithm OpenSSL
    // cannot name gives no cipher and 0.
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(OBJ_nid2sn(OBJ_obj2nid(algorithm->algorithm)));
    if (cipher == nullptr)
        return 0;
    PKCS7_RECIP_INFO* ri = FindRecipient(envelope->recipientinfo, cert);
    if (ri == nullptr || ri->enc_key == nullptr)
        return 0;

    const int keySize = EVP_PKEY_get_size(key);
    if (keySize <= 0)
        return 0;
    // A digest as long as the key's maximum signature size is taken to be a signature already:
    // with a 2048-bit RSA key that is 256 bytes, and nothing is decrypted.
    if (ASN1_STRING_length(si->enc_digest) == keySize)
        return 1;

    SecretBuffer contentKey(static_cast<size_t>(keySize) + 10);
    const size_t contentKeyLength = DecryptContentKey(ri, key, contentKey);
    if (contentKeyLength == 0)
        return 0;

    // The cipher is set up without a key first so that its IV and key length can be applied before
    // the key itself is loaded.
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) <= 0)
        return 0;
    // Without its parameters a cipher that needs an IV would run on a zero IV and turn out noise.
    if ((algorithm->parameter == nullptr && EVP_CIPHER_get_iv_length(cipher) > 0) ||
        EVP_CIPHER_asn1_to_param(ctx.get(), algorithm->parameter) <= 0)
        return 0;
    // A cipher whose length differs from the recovered key is resized; a fixed-length cipher
    // refuses the change and the call fails.
    if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != contentKeyLength &&
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(contentKeyLength)) <= 0)
        return 0;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, contentKey.Data(), nullptr) <= 0)
        return 0;

    // The plain signature is never longer than the encrypted one.
    const int encryptedLength = ASN1_STRING_length(si->enc_digest);
    // The extra block gives EVP_DecryptUpdate and EVP_DecryptFinal_ex the output room they may use
    // beyond the input length.
    SecretBuffer plain(static_cast<size_t>(encryptedLength) + EVP_MAX_BLOCK_LENGTH);
    int length = 0;
    int finalLength = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.Data(), &length, ASN1_STRING_get0_data(si->enc_digest),
                          encryptedLength) <= 0 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.Data() + length, &finalLength) <= 0)
        return 0;
    // enc_digest is replaced only after decryption has fully succeeded, which is what leaves the
    // signer unchanged on any earlier failure.
    if (!ASN1_STRING_set(si->enc_digest, plain.Data(), length + finalLength))
        return 0;
    return 1;
}
