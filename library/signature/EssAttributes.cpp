/*
 * Builds ESS signing-certificate attributes and checks them against a signer's certificate, using
 * only the version-2 records that the ASN.1 templates below encode. Creation runs upward:
 * EssCreateCertId, with CreateIssuerSerial, makes one id; EssCreateSigningCert collects the
 * signer's and the others' ids; EssCreateSigningCertAttribute wraps their DER as a SEQUENCE value;
 * PutAttribute places it in a signed-attribute list for EssAddSigningCertificate and the two
 * signer helpers. Checking runs through FindUnique, DecodeValue and IssuerSerialMatches, and
 * compares only the first id. Intermediate objects sit in unique_ptrs with OpenSSL free functions,
 * so early returns free them, and release() hands them on only once a container has taken them.
 */
#include "library/signature/EssAttributes.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>

// The templates give the field order of the encoding. ASN1_OPT fields stay null when absent. The
// _new functions fill required fields with empty objects, so the hash, serial and stacks already
// exist when they are set or pushed below.
ASN1_SEQUENCE(QV_ESS_ISSUER_SERIAL) = {
    ASN1_SEQUENCE_OF(QV_ESS_ISSUER_SERIAL, issuer, GENERAL_NAME),
    ASN1_SIMPLE(QV_ESS_ISSUER_SERIAL, serial, ASN1_INTEGER),
} ASN1_SEQUENCE_END(QV_ESS_ISSUER_SERIAL)
IMPLEMENT_ASN1_FUNCTIONS(QV_ESS_ISSUER_SERIAL)

ASN1_SEQUENCE(QV_ESS_CERT_ID) = {
    ASN1_SIMPLE(QV_ESS_CERT_ID, hash, ASN1_OCTET_STRING),
    ASN1_OPT(QV_ESS_CERT_ID, issuer_serial, QV_ESS_ISSUER_SERIAL),
} ASN1_SEQUENCE_END(QV_ESS_CERT_ID)
IMPLEMENT_ASN1_FUNCTIONS(QV_ESS_CERT_ID)

ASN1_SEQUENCE(QV_ESS_SIGNING_CERT) = {
    ASN1_SEQUENCE_OF(QV_ESS_SIGNING_CERT, cert_ids, QV_ESS_CERT_ID),
    ASN1_SEQUENCE_OF_OPT(QV_ESS_SIGNING_CERT, policy_info, POLICYINFO),
} ASN1_SEQUENCE_END(QV_ESS_SIGNING_CERT)
IMPLEMENT_ASN1_FUNCTIONS(QV_ESS_SIGNING_CERT)

ASN1_SEQUENCE(QV_ESS_CERT_IDV2) = {
    ASN1_OPT(QV_ESS_CERT_IDV2, algorithmIdentifier, X509_ALGOR),
    ASN1_SIMPLE(QV_ESS_CERT_IDV2, hash, ASN1_OCTET_STRING),
    ASN1_OPT(QV_ESS_CERT_IDV2, issuer_serial, QV_ESS_ISSUER_SERIAL),
} ASN1_SEQUENCE_END(QV_ESS_CERT_IDV2)
IMPLEMENT_ASN1_FUNCTIONS(QV_ESS_CERT_IDV2)

ASN1_SEQUENCE(QV_ESS_SIGNING_CERTV2) = {
    ASN1_SEQUENCE_OF(QV_ESS_SIGNING_CERTV2, cert_ids, QV_ESS_CERT_IDV2),
    ASN1_SEQUENCE_OF_OPT(QV_ESS_SIGNING_CERTV2, policy_info, POLICYINFO),
} ASN1_SEQUENCE_END(QV_ESS_SIGNING_CERTV2)
IMPLEMENT_ASN1_FUNCTIONS(QV_ESS_SIGNING_CERTV2)

namespace {

// These deleters let unique_ptr call the matching OpenSSL free function on every early return.
struct CertIdFree {
    void operator()(QV_ESS_CERT_IDV2* id) const { QV_ESS_CERT_IDV2_free(id); }
};
struct SigningCertFree {
    void operator()(QV_ESS_SIGNING_CERTV2* sc) const { QV_ESS_SIGNING_CERTV2_free(sc); }
};
struct AttributeFree {
    void operator()(X509_ATTRIBUTE* attribute) const { X509_ATTRIBUTE_free(attribute); }
};
using CertIdPtr = std::unique_ptr<QV_ESS_CERT_IDV2, CertIdFree>;
using SigningCertPtr = std::unique_ptr<QV_ESS_SIGNING_CERTV2, SigningCertFree>;
using AttributePtr = std::unique_ptr<X509_ATTRIBUTE, AttributeFree>;

// Digests an ESSCertIDv2 may name without an algorithm identifier: the version-1 digest and the
// RFC 5035 default.
bool IsImplicitDigest(int nid)
{
    return nid == NID_sha1 || nid == NID_sha256;
}

// SHA-1 selects the version-1 OID, because an ESSCertID always means SHA-1. Any other digest,
// SHA-256 included, selects version 2.
int AttributeNid(int digestNid)
{
    return digestNid == NID_sha1 ? NID_id_smime_aa_signingCertificate : NID_id_smime_aa_signingCertificateV2;
}

// Builds an IssuerSerial that holds one directory name, the certificate's issuer, and a copy of
// its serial; null on any failure.
QV_ESS_ISSUER_SERIAL* CreateIssuerSerial(const X509* cert)
{
    QV_ESS_ISSUER_SERIAL* issuerSerial = QV_ESS_ISSUER_SERIAL_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    X509_NAME* issuer = X509_NAME_dup(X509_get_issuer_name(cert));
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    // All four objects are made before any is joined to another. OpenSSL free functions ignore
    // null, so whichever allocation failed, freeing all four is correct.
    if (issuerSerial == nullptr || name == nullptr || issuer == nullptr || serial == nullptr) {
        QV_ESS_ISSUER_SERIAL_free(issuerSerial);
        GENERAL_NAME_free(name);
        X509_NAME_free(issuer);
        ASN1_INTEGER_free(serial);
        return nullptr;
    }
    // From here name owns issuer, and freeing name frees issuer too.
    GENERAL_NAME_set0_value(name, GEN_DIRNAME, issuer);
    // The empty serial that _new allocated is freed before being replaced, or it would leak.
    ASN1_INTEGER_free(issuerSerial->serial);
    issuerSerial->serial = serial;
    // The push returns the new count, so anything up to 0 is a failure. Name is not in the stack
    // yet and must be freed on its own.
    if (sk_GENERAL_NAME_push(issuerSerial->issuer, name) <= 0) {
        GENERAL_NAME_free(name);
        QV_ESS_ISSUER_SERIAL_free(issuerSerial);
        return nullptr;
    }
    return issuerSerial;
}

// Appends or replaces in place; takes the attribute on success.
bool PutAttribute(STACK_OF(X509_ATTRIBUTE)** list, X509_ATTRIBUTE* attribute)
{
    STACK_OF(X509_ATTRIBUTE)* created = nullptr;
    if (*list == nullptr) {
        created = sk_X509_ATTRIBUTE_new_null();
        if (created == nullptr)
            return false;
        *list = created;
    }
    // Searching from -1 finds the first attribute with the same OID, so only that one is replaced.
    const int position = X509at_get_attr_by_OBJ(*list, X509_ATTRIBUTE_get0_object(attribute), -1);
    if (position >= 0) {
        X509_ATTRIBUTE* old = sk_X509_ATTRIBUTE_value(*list, position);
        // The new attribute goes into the slot before the old one is freed, so the stack never
        // points at freed memory.
        sk_X509_ATTRIBUTE_set(*list, position, attribute);
        X509_ATTRIBUTE_free(old);
        return true;
    }
    if (sk_X509_ATTRIBUTE_push(*list, attribute) > 0)
        return true;
    // A list created here is freed and *list reset to null, so a failed call leaves the caller's
    // list as it found it.
    if (created != nullptr) {
        sk_X509_ATTRIBUTE_free(created);
        *list = nullptr;
    }
    return false;
}

// Finds the attribute of one version; 26004 when it appears twice, else 0.
int FindUnique(const STACK_OF(X509_ATTRIBUTE)* attributes, int nid, int* position)
{
    *position = X509at_get_attr_by_NID(attributes, nid, -1);
    // The second search starts after *position, so any hit there is a second attribute of the same
    // version.
    if (*position >= 0 && X509at_get_attr_by_NID(attributes, nid, *position) >= 0)
        return ESS_ERR_DUPLICATE;
    return 0;
}

// Reads the first value as a complete SigningCertificateV2. A version-1 value decodes too, because
// its ids just lack the optional algorithm.
QV_ESS_SIGNING_CERTV2* DecodeValue(const X509_ATTRIBUTE* attribute)
{
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(const_cast<X509_ATTRIBUTE*>(attribute), 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr)
        return nullptr;
    const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
    const long length = ASN1_STRING_length(value->value.sequence);
    QV_ESS_SIGNING_CERTV2* sc = d2i_QV_ESS_SIGNING_CERTV2(nullptr, &p, length);
    // Trailing bytes are rejected. If a 40-byte value holds a structure that ends at byte 38, the
    // result is null.
    if (sc != nullptr && p != ASN1_STRING_get0_data(value->value.sequence) + length) {
        QV_ESS_SIGNING_CERTV2_free(sc);
        return nullptr;
    }
    return sc;
}

bool IssuerSerialMatches(const QV_ESS_ISSUER_SERIAL* issuerSerial, const X509* cert)
{
    // Only the first general name counts. It must be a directory name, and both the issuer name
    // and the serial must equal the certificate's.
    if (sk_GENERAL_NAME_num(issuerSerial->issuer) <= 0 || issuerSerial->serial == nullptr)
        return false;
    const GENERAL_NAME* first = sk_GENERAL_NAME_value(issuerSerial->issuer, 0);
    if (first->type != GEN_DIRNAME || first->d.directoryName == nullptr)
        return false;
    return X509_NAME_cmp(first->d.directoryName, X509_get_issuer_name(cert)) == 0 &&
           ASN1_INTEGER_cmp(issuerSerial->serial, X509_get0_serialNumber(cert)) == 0;
}

}  // namespace

QV_ESS_CERT_IDV2* EssCreateCertId(const X509* cert, int issuerSerial, int digestNid)
{
    // The digest is computed over the certificate's DER, and its length depends on the algorithm.
    const EVP_MD* md = EVP_get_digestbynid(digestNid);
    if (cert == nullptr || md == nullptr)
        return nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!X509_digest(cert, md, digest, &digestLength))
        return nullptr;

    CertIdPtr id(QV_ESS_CERT_IDV2_new());
    if (id == nullptr)
        return nullptr;
    // An explicit identifier carries NULL parameters and is written only for digests outside the
    // two implicit ones.
    if (!IsImplicitDigest(digestNid)) {
        id->algorithmIdentifier = X509_ALGOR_new();
        if (id->algorithmIdentifier == nullptr ||
            !X509_ALGOR_set0(id->algorithmIdentifier, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr))
            return nullptr;
    }
    if (!ASN1_OCTET_STRING_set(id->hash, digest, static_cast<int>(digestLength)))
        return nullptr;
    if (issuerSerial != 0) {
        id->issuer_serial = CreateIssuerSerial(cert);
        if (id->issuer_serial == nullptr)
            return nullptr;
    }
    return id.release();
}

QV_ESS_SIGNING_CERTV2* EssCreateSigningCert(const X509* signer, const STACK_OF(X509)* others, int issuerSerial,
                                            int digestNid)
{
    SigningCertPtr sc(QV_ESS_SIGNING_CERTV2_new());
    if (sc == nullptr)
        return nullptr;
    const int count = others != nullptr ? sk_X509_num(others) : 0;
    // Index -1 stands for the signer, so with two others the order is signer, others[0],
    // others[1]. A null signer makes EssCreateCertId fail, and with it the whole structure.
    for (int i = -1; i < count; ++i) {
        const X509* cert = i < 0 ? signer : sk_X509_value(others, i);
        CertIdPtr id(EssCreateCertId(cert, issuerSerial, digestNid));
        // The id is released only after the push succeeds. Until then it stays owned here and is
        // freed on failure.
        if (id == nullptr || sk_QV_ESS_CERT_IDV2_push(sc->cert_ids, id.get()) <= 0)
            return nullptr;
        id.release();
    }
    return sc.release();
}

X509_ATTRIBUTE* EssCreateSigningCertAttribute(const X509* signer, const STACK_OF(X509)* others, int issuerSerial,
                                              int digestNid)
{
    SigningCertPtr sc(EssCreateSigningCert(signer, others, issuerSerial, digestNid));
    if (sc == nullptr)
        return nullptr;
    unsigned char* der = nullptr;
    // i2d allocates der; ASN1_STRING_set0 hands that buffer to sequence.
    const int length = i2d_QV_ESS_SIGNING_CERTV2(sc.get(), &der);
    if (length <= 0)
        return nullptr;
    ASN1_STRING* sequence = ASN1_STRING_new();
    if (sequence == nullptr) {
        OPENSSL_free(der);
        return nullptr;
    }
    ASN1_STRING_set0(sequence, der, length);
    // A successful create takes sequence; on failure it is still ours to free.
    X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create(AttributeNid(digestNid), V_ASN1_SEQUENCE, sequence);
    if (attribute == nullptr)
        ASN1_STRING_free(sequence);
    return attribute;
}

int EssAddSigningCertificate(STACK_OF(X509_ATTRIBUTE)** attributes, const X509* signer,
                             const STACK_OF(X509)* others, int issuerSerial, int digestNid)
{
    if (attributes == nullptr)
        return 0;
    AttributePtr attribute(EssCreateSigningCertAttribute(signer, others, issuerSerial, digestNid));
    if (attribute == nullptr || !PutAttribute(attributes, attribute.get()))
        return 0;
    // PutAttribute now owns the attribute.
    attribute.release();
    return 1;
}

int EssCheckSigningCertificate(const STACK_OF(X509_ATTRIBUTE)* attributes, const X509* cert, int* version,
                               int* digestNid)
{
    if (attributes == nullptr)
        return ESS_ERR_NO_SIGNED_ATTRIBUTES;

    int positionV2 = -1;
    int positionV1 = -1;
    // Duplicate version-2 attributes are reported before both versions together. For one V2 and
    // one V1 the result is 26000, and *version is left untouched.
    if (int code = FindUnique(attributes, NID_id_smime_aa_signingCertificateV2, &positionV2))
        return code;
    if (positionV2 >= 0 && X509at_get_attr_by_NID(attributes, NID_id_smime_aa_signingCertificate, -1) >= 0)
        return ESS_ERR_BOTH_VERSIONS;
    // The version-1 attribute is examined only when no version-2 one exists.
    if (positionV2 < 0)
        if (int code = FindUnique(attributes, NID_id_smime_aa_signingCertificate, &positionV1))
            return code;

    const int found = positionV2 >= 0 ? 2 : positionV1 >= 0 ? 1 : 0;
    if (version != nullptr)
        *version = found;
    if (found == 0)
        return ESS_WARN_MISSING;

    const X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, found == 2 ? positionV2 : positionV1);
    // An attribute with zero values or with several values is rejected.
    if (X509_ATTRIBUTE_count(attribute) != 1)
        return ESS_ERR_VALUE_COUNT;

    SigningCertPtr sc(DecodeValue(attribute));
    if (sc == nullptr || sk_QV_ESS_CERT_IDV2_num(sc->cert_ids) <= 0)
        return ESS_ERR_BAD_VALUE;
    // Only the signer's own id is bound to this signature; ids of further certificates (its
    // chain) are informative.
    const QV_ESS_CERT_IDV2* id = sk_QV_ESS_CERT_IDV2_value(sc->cert_ids, 0);

    // An explicit identifier decides the digest. Otherwise a version-1 attribute implies SHA-1 and
    // a version-2 one implies SHA-256. An unknown OID yields NID_undef and so 26007.
    const int nid = id->algorithmIdentifier != nullptr ? OBJ_obj2nid(id->algorithmIdentifier->algorithm)
                    : found == 1                       ? NID_sha1
                                                       : NID_sha256;
    if (digestNid != nullptr)
        *digestNid = nid;
    const EVP_MD* md = nid != NID_undef ? EVP_get_digestbynid(nid) : nullptr;
    if (md == nullptr)
        return ESS_ERR_DIGEST_ALGORITHM;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // A null certificate also ends as a hash mismatch.
    if (cert == nullptr || !X509_digest(cert, md, digest, &digestLength))
        return ESS_ERR_HASH;
    // Length and bytes are both compared, so a SHA-1 hash cannot match a SHA-256 digest of the
    // same certificate.
    if (id->hash == nullptr || ASN1_STRING_length(id->hash) != static_cast<int>(digestLength) ||
        std::memcmp(ASN1_STRING_get0_data(id->hash), digest, digestLength) != 0)
        return ESS_ERR_HASH;

    if (id->issuer_serial == nullptr)
        return 0;
    if (!IssuerSerialMatches(id->issuer_serial, cert))
        return ESS_ERR_ISSUER_SERIAL;
    // A full match through a version-1 attribute returns the warning 46002 instead of 0.
    return found == 2 ? 0 : ESS_WARN_VERSION1;
}

PKCS7_SIGNER_INFO* AddSha256Signer(PKCS7* p7, X509* cert, EVP_PKEY* key)
{
    // The attribute is made first: once the signer is in p7 nothing may fail.
    AttributePtr attribute(EssCreateSigningCertAttribute(cert, nullptr, 1, NID_sha256));
    if (p7 == nullptr || attribute == nullptr)
        return nullptr;
    // The new signer is pushed last into p7's signer list, and p7 owns it.
    PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, cert, key, EVP_sha256());
    if (si == nullptr)
        return nullptr;
    // On failure the signer just added is the last in the stack, so popping it removes exactly
    // that one.
    if (!PutAttribute(&si->auth_attr, attribute.get())) {
        STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
        PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_pop(signers));
        return nullptr;
    }
    // The signer's authenticated attributes now own the attribute.
    attribute.release();
    return si;
}

CMS_SignerInfo* AddSha256SignerCms(CMS_ContentInfo* cms, X509* cert, EVP_PKEY* key, unsigned int flags)
{
    AttributePtr attribute(EssCreateSigningCertAttribute(cert, nullptr, 1, NID_sha256));
    if (cms == nullptr || attribute == nullptr)
        return nullptr;
    CMS_SignerInfo* si = CMS_add1_signer(cms, cert, key, EVP_sha256(), flags);
    if (si == nullptr)
        return nullptr;
    // Each deletion shifts the positions that follow, so the search restarts from the beginning
    // until no version-2 attribute is left. The removed attributes are returned to the caller and
    // freed here.
    for (int at; (at = CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1)) >= 0;)
        X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, at));
    // CMS_signed_add1_attr copies; the local attribute is freed on return either way.
    if (!CMS_signed_add1_attr(si, attribute.get()))
        return nullptr;
    return si;
}
