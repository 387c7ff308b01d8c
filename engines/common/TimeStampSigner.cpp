// The signer of a time-stamp token: a certificate meant for time stamping alone, which the
// token's signer names in its signing-certificate attribute.
#include "engines/common/TimeStampClient.h"
#include "engines/common/TimeStampInternal.h"

#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdint>

using namespace tsclient;

namespace {

void FreeTypes(STACK_OF(ASN1_TYPE)* types)
{
    sk_ASN1_TYPE_pop_free(types, ASN1_TYPE_free);
}
void FreeList(STACK_OF(X509)* certs)
{
    sk_X509_free(certs);
}

using TypeStack = Owned<STACK_OF(ASN1_TYPE), FreeTypes>;

// A certificate fit to sign time stamps: a critical extendedKeyUsage of timeStamping alone; a
// keyUsage, where there is one, that allows digitalSignature or nonRepudiation and nothing else;
// nothing that lets OpenSSL take it for a certificate authority's (basicConstraints, or the
// Netscape certificate types of a CA where there are none); no extension that does not decode.
bool ForTimeStampingAlone(X509* cert)
{
    // -1: no extension, -2: more than one; otherwise its criticality.
    int critical = -1;
    Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> usage(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
    if (usage == nullptr || critical != 1 || sk_ASN1_OBJECT_num(usage.get()) != 1 ||
        OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), 0)) != NID_time_stamp)
        return false;
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_INVALID) != 0 || X509_check_ca(cert) != 0)
        return false;
    constexpr uint32_t SIGNING = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;
    const uint32_t keyUsage = X509_get_key_usage(cert);
    return (flags & EXFLAG_KUSAGE) == 0 || ((keyUsage & SIGNING) != 0 && (keyUsage & ~SIGNING) == 0);
}

// The elements of the DER SEQUENCE held by a decoded ANY; null when it is no SEQUENCE.
TypeStack Elements(const ASN1_TYPE* sequence)
{
    if (sequence == nullptr || sequence->type != V_ASN1_SEQUENCE || sequence->value.sequence == nullptr)
        return nullptr;
    const unsigned char* in = ASN1_STRING_get0_data(sequence->value.sequence);
    return TypeStack(d2i_ASN1_SEQUENCE_ANY(nullptr, &in, ASN1_STRING_length(sequence->value.sequence)));
}

// A SEQUENCE of the one element, as a decoded ANY; null on failure.
Owned<ASN1_TYPE, ASN1_TYPE_free> SequenceOf(ASN1_TYPE* element)
{
    TypeStack one(sk_ASN1_TYPE_new_null());
    if (one == nullptr || sk_ASN1_TYPE_push(one.get(), element) != 1)
        return nullptr;
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_SEQUENCE_ANY(one.get(), &der);
    // The element stays its owner's.
    sk_ASN1_TYPE_zero(one.get());
    Owned<ASN1_TYPE, ASN1_TYPE_free> type(ASN1_TYPE_new());
    ASN1_STRING* value = length > 0 ? ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
    bool made = type != nullptr && value != nullptr;
    if (made) {
        ASN1_STRING_set0(value, der, length);
        der = nullptr;
        ASN1_TYPE_set(type.get(), V_ASN1_SEQUENCE, value);
        value = nullptr;
    }
    OPENSSL_free(der);
    ASN1_STRING_free(value);
    return made ? std::move(type) : nullptr;
}

// The attribute's value with its first certificate id alone, DER-encoded; empty when it is no
// signing-certificate structure with an id. What the attribute says of further certificates (the
// authority's chain) is the chain's question, which is not this check's.
std::vector<unsigned char> FirstIdOnly(const ASN1_TYPE* attribute)
{
    TypeStack outer = Elements(attribute);
    TypeStack ids = outer != nullptr && sk_ASN1_TYPE_num(outer.get()) >= 1 ? Elements(sk_ASN1_TYPE_value(outer.get(), 0))
                                                                          : nullptr;
    ASN1_TYPE* first = ids != nullptr && sk_ASN1_TYPE_num(ids.get()) >= 1 ? sk_ASN1_TYPE_value(ids.get(), 0) : nullptr;
    if (first == nullptr || first->type != V_ASN1_SEQUENCE)
        return {};
    Owned<ASN1_TYPE, ASN1_TYPE_free> certs = SequenceOf(first);
    Owned<ASN1_TYPE, ASN1_TYPE_free> whole = certs != nullptr ? SequenceOf(certs.get()) : nullptr;
    if (whole == nullptr)
        return {};
    const ASN1_STRING* der = whole->value.sequence;
    return std::vector<unsigned char>(ASN1_STRING_get0_data(der), ASN1_STRING_get0_data(der) + ASN1_STRING_length(der));
}

// The attribute of that kind names cert first: 1 it does, 0 there is none, -1 it names another
// certificate or cannot be read.
int NamesFirst(PKCS7_SIGNER_INFO* signerInfo, int nid, X509* cert)
{
    const ASN1_TYPE* attribute = PKCS7_get_signed_attribute(signerInfo, nid);
    if (attribute == nullptr)
        return 0;
    const std::vector<unsigned char> der = FirstIdOnly(attribute);
    if (der.empty())
        return -1;
    Owned<STACK_OF(X509), FreeList> chain(sk_X509_new_null());
    if (chain == nullptr || sk_X509_push(chain.get(), cert) != 1)
        return -1;
    const unsigned char* in = der.data();
    const long length = static_cast<long>(der.size());
    int named = 0;
    if (nid == NID_id_smime_aa_signingCertificate) {
        Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> v1(d2i_ESS_SIGNING_CERT(nullptr, &in, length));
        named = v1 != nullptr ? OSSL_ESS_check_signing_certs(v1.get(), nullptr, chain.get(), 1) : 0;
    } else {
        Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> v2(d2i_ESS_SIGNING_CERT_V2(nullptr, &in, length));
        named = v2 != nullptr ? OSSL_ESS_check_signing_certs(nullptr, v2.get(), chain.get(), 1) : 0;
    }
    return named > 0 ? 1 : -1;
}

}  // namespace

int CheckTokenSigner(PKCS7* token)
{
    STACK_OF(PKCS7_SIGNER_INFO)* signerInfos =
        token != nullptr && PKCS7_type_is_signed(token) ? PKCS7_get_signer_info(token) : nullptr;
    STACK_OF(X509)* signers = signerInfos != nullptr ? PKCS7_get0_signers(token, nullptr, 0) : nullptr;
    X509* cert = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    int code = 0;
    if (cert == nullptr || sk_PKCS7_SIGNER_INFO_num(signerInfos) != 1) {
        code = TSCLI_ERR_SIGNER_COUNT;
    } else if (!ForTimeStampingAlone(cert)) {
        code = TSCLI_ERR_TSA_USAGE;
    } else {
        PKCS7_SIGNER_INFO* signerInfo = sk_PKCS7_SIGNER_INFO_value(signerInfos, 0);
        const int v1 = NamesFirst(signerInfo, NID_id_smime_aa_signingCertificate, cert);
        const int v2 = NamesFirst(signerInfo, NID_id_smime_aa_signingCertificateV2, cert);
        if (v1 < 0 || v2 < 0 || v1 + v2 == 0)
            code = TSCLI_ERR_TSA_SIGNING_CERT;
    }
    // What the checks left behind is no failure of the caller's next step.
    ERR_clear_error();
    return code;
}
