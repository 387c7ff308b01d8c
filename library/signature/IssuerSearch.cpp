// The issuer search of the certificate details module (declared in CertDetails.h): the OCSP
// check needs the issuer of a certificate out of the chain an engine returned, in whatever order.
#include "library/signature/CertDetails.h"

#include "engines/common/NameCompare.h"

namespace {

// The first directory name among the authority key identifier's issuer names, or null.
const X509_NAME* FirstDirectoryName(const GENERAL_NAMES* names)
{
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DIRNAME)
            return name->d.directoryName;
    }
    return nullptr;
}

int CheckAuthorityKeyId(X509* issuer, X509* subject)
{
    const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(subject);
    const GENERAL_NAMES* issuerNames = X509_get0_authority_issuer(subject);
    const ASN1_INTEGER* serial = X509_get0_authority_serial(subject);
    if (keyId == nullptr && issuerNames == nullptr && serial == nullptr)
        return ISSUER_CHECK_OK;

    const ASN1_OCTET_STRING* issuerKeyId = X509_get0_subject_key_id(issuer);
    if (keyId != nullptr && issuerKeyId != nullptr && ASN1_OCTET_STRING_cmp(keyId, issuerKeyId) != 0)
        return ISSUER_CHECK_KEY_ID_MISMATCH;
    // A candidate that the subject's own key certified points the other way (a cross-certificate):
    // accepting it would make the two certify each other in a loop.
    const ASN1_OCTET_STRING* candidateAuthority = X509_get0_authority_key_id(issuer);
    const ASN1_OCTET_STRING* subjectKeyId = X509_get0_subject_key_id(subject);
    if (X509_cmp(issuer, subject) != 0 && candidateAuthority != nullptr && subjectKeyId != nullptr &&
        ASN1_OCTET_STRING_cmp(candidateAuthority, subjectKeyId) == 0)
        return ISSUER_CHECK_KEY_ID_MISMATCH;
    if (serial != nullptr && ASN1_INTEGER_cmp(X509_get0_serialNumber(issuer), serial) != 0)
        return ISSUER_CHECK_ISSUER_SERIAL_MISMATCH;
    if (issuerNames != nullptr) {
        const X509_NAME* name = FirstDirectoryName(issuerNames);
        if (name != nullptr && CompareNames(name, X509_get_issuer_name(issuer)) != 0)
            return ISSUER_CHECK_ISSUER_SERIAL_MISMATCH;
    }
    return ISSUER_CHECK_OK;
}

}  // namespace

int CompareNames(const X509_NAME* a, const X509_NAME* b)
{
    return CompareX509Names(a, b, false);
}

int CheckIssued(X509* issuer, X509* subject)
{
    if (issuer == nullptr || subject == nullptr)
        return ISSUER_CHECK_NAME_MISMATCH;
    if (CompareNames(X509_get_subject_name(issuer), X509_get_issuer_name(subject)) != 0)
        return ISSUER_CHECK_NAME_MISMATCH;

    // Fills OpenSSL's cache of key identifiers and key usage.
    X509_check_purpose(issuer, -1, 0);
    X509_check_purpose(subject, -1, 0);

    if (int result = CheckAuthorityKeyId(issuer, subject))
        return result;
    if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(issuer) & KU_KEY_CERT_SIGN) == 0)
        return ISSUER_CHECK_NO_CERT_SIGN;
    return ISSUER_CHECK_OK;
}

X509* FindIssuerInChain(X509* cert, STACK_OF(X509)* chain)
{
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* candidate = sk_X509_value(chain, i);
        if (CheckIssued(candidate, cert) == ISSUER_CHECK_OK)
            return candidate;
    }
    return nullptr;
}
