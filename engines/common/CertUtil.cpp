/*
 * Compares and finds certificates by issuer and serial number, and computes hex fingerprints of
 * their DER encoding. CompareIssuerSerial and FindCertByIssuerSerial both go through
 * CompareIssuerSerialParts, which compares serials first and reaches CompareX509Names (tracing
 * off) only when the serials match. Fingerprints are computed by DigestHex, which fetches the
 * algorithm on each call. For RIPEMD-160, LegacyRipemd160 is used when that fetch fails.
 */
#include "engines/common/CertUtil.h"

#include "engines/common/LegacyRipemd160.h"

#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>

namespace {

int CompareSerials(const ASN1_INTEGER* a, const ASN1_INTEGER* b)
{
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    int typeA = ASN1_STRING_type(a);
    int typeB = ASN1_STRING_type(b);
    if (typeA != typeB)
        return typeA - typeB;
    int lengthA = ASN1_STRING_length(a);
    int lengthB = ASN1_STRING_length(b);
    if (lengthA != lengthB)
        return lengthA - lengthB;
    return lengthA > 0 ? std::memcmp(ASN1_STRING_get0_data(a), ASN1_STRING_get0_data(b),
                                     static_cast<size_t>(lengthA))
                       : 0;
}

int CompareIssuerSerialParts(const X509_NAME* issuerA, const ASN1_INTEGER* serialA,
                             const X509_NAME* issuerB, const ASN1_INTEGER* serialB)
{
    int result = CompareSerials(serialA, serialB);
    if (result != 0)
        return result;
    return CompareX509Names(issuerA, issuerB, false);
}

// Digest of data as hex into out; false (out untouched) when the algorithm is not available.
bool DigestHex(const char* algorithm, const unsigned char* data, size_t length, char* out)
{
    // The algorithm is fetched from the default library context on every call and freed right
    // after; EVP_MD_free ignores a null.
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    bool ok = md != nullptr && EVP_Digest(data, length, digest, &digestLength, md, nullptr) == 1;
    EVP_MD_free(md);
    if (ok)
        BinToHex(out, digest, static_cast<int>(digestLength));
    return ok;
}

bool Ripemd160Hex(const unsigned char* data, size_t length, char* out)
{
    // The provider lookup is tried first; the low-level routine is used only when no provider
    // offers the algorithm.
    if (DigestHex("RIPEMD160", data, length, out))
        return true;
    unsigned char digest[20];
    if (!LegacyRipemd160(data, length, digest))
        return false;
    BinToHex(out, digest, sizeof digest);
    return true;
}

}  // namespace

int CompareIssuerSerial(const X509* a, const X509* b)
{
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    return CompareIssuerSerialParts(X509_get_issuer_name(a), X509_get0_serialNumber(a), X509_get_issuer_name(b),
                                    X509_get0_serialNumber(b));
}

X509* FindCertByIssuerSerial(const STACK_OF(X509)* certs, const X509_NAME* issuer, const ASN1_INTEGER* serial)
{
    if (certs == nullptr || issuer == nullptr || serial == nullptr)
        return nullptr;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        if (cert != nullptr &&
            CompareIssuerSerialParts(X509_get_issuer_name(cert), X509_get0_serialNumber(cert), issuer, serial) == 0)
            return cert;
    }
    return nullptr;
}

bool CertFingerprints(const X509* cert, char* md5, char* sha1, char* ripemd160)
{
    // All three are emptied, so that no output is left holding whatever was there on failure.
    for (char* out : {md5, sha1, ripemd160})
        if (out != nullptr)
            out[0] = '\0';
    if (cert == nullptr)
        return false;

    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the encoding; it is released below whatever the digests
    // return.
    int length = i2d_X509(cert, &der);
    if (length <= 0)
        return false;

    bool ok = true;
    if (sha1 != nullptr)
        ok = DigestHex("SHA1", der, static_cast<size_t>(length), sha1) && ok;
    if (md5 != nullptr)
        ok = DigestHex("MD5", der, static_cast<size_t>(length), md5) && ok;
    if (ripemd160 != nullptr)
        ok = Ripemd160Hex(der, static_cast<size_t>(length), ripemd160) && ok;
    OPENSSL_free(der);
    return ok;
}
