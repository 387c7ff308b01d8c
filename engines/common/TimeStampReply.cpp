// Checking time-stamp replies and tokens: signature, imprint, nonce, authority name.
#include "engines/common/Asn1Time.h"
#include "engines/common/ClockTolerance.h"
#include "engines/common/NameCompare.h"
#include "engines/common/TimeStampClient.h"
#include "engines/common/TimeStampInternal.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

using namespace tsclient;

namespace {

// The digest BIO of the chain whose algorithm is the signer's, matched by digest or by the
// signature-key type (some signers put the signature algorithm there). Null when none.
BIO* FindDigestBio(BIO* chain, int digestNid)
{
    // Each turn looks for the next digest BIO from bio onward, and BIO_next then steps past one
    // that does not match. A digest BIO whose context has no algorithm yet is returned at once, so
    // VerifyTokenSignerInfo reports TSCLI_ERR_DIGEST_STATE instead of TSCLI_ERR_NO_DIGEST.
    for (BIO* bio = chain; bio != nullptr; bio = BIO_next(bio)) {
        bio = BIO_find_type(bio, BIO_TYPE_MD);
        if (bio == nullptr)
            return nullptr;
        EVP_MD_CTX* ctx = nullptr;
        BIO_get_md_ctx(bio, &ctx);
        const EVP_MD* md = ctx != nullptr ? EVP_MD_CTX_get0_md(ctx) : nullptr;
        if (md == nullptr)
            return bio;  // the caller reports the missing state
        if (EVP_MD_get_type(md) == digestNid || EVP_MD_get_pkey_type(md) == digestNid)
            return bio;
    }
    return nullptr;
}

// A null on either side counts as different bytes.
bool SameBytes(const ASN1_OCTET_STRING* a, const ASN1_OCTET_STRING* b)
{
    return a != nullptr && b != nullptr && ASN1_STRING_length(a) == ASN1_STRING_length(b) &&
           std::memcmp(ASN1_STRING_get0_data(a), ASN1_STRING_get0_data(b), ASN1_STRING_length(a)) == 0;
}

// The same digest algorithm; its parameters (absent or NULL for every digest) are not looked at.
bool SameAlgorithm(const X509_ALGOR* a, const X509_ALGOR* b)
{
    const ASN1_OBJECT* first = nullptr;
    const ASN1_OBJECT* second = nullptr;
    // A missing algorithm on either side never matches.
    if (a == nullptr || b == nullptr)
        return false;
    X509_ALGOR_get0(&first, nullptr, nullptr, a);
    X509_ALGOR_get0(&second, nullptr, nullptr, b);
    return first != nullptr && second != nullptr && OBJ_cmp(first, second) == 0;
}

}  // namespace

int VerifyTokenSignerInfo(BIO* content, PKCS7* token, PKCS7_SIGNER_INFO* signerInfo, X509* cert)
{
    // Missing inputs are all reported as a bad signature.
    if (token == nullptr || signerInfo == nullptr || cert == nullptr)
        return TSCLI_ERR_SIGNATURE;
    if (!PKCS7_type_is_signed(token) && !PKCS7_type_is_signedAndEnveloped(token))
        return TSCLI_ERR_SIGNATURE_TYPE;

    X509_ALGOR* digestAlg = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(signerInfo, nullptr, &digestAlg, nullptr);
    // An OID without a NID gives NID_undef, which can only match a digest whose type or key type
    // is also undefined.
    int digestNid = digestAlg != nullptr ? OBJ_obj2nid(digestAlg->algorithm) : NID_undef;
    BIO* digestBio = FindDigestBio(content, digestNid);
    if (digestBio == nullptr)
        return TSCLI_ERR_NO_DIGEST;
    EVP_MD_CTX* contentDigest = nullptr;
    BIO_get_md_ctx(digestBio, &contentDigest);
    if (contentDigest == nullptr || EVP_MD_CTX_get0_md(contentDigest) == nullptr)
        return TSCLI_ERR_DIGEST_STATE;

    // The first copy checks the signature as RFC 5652 defines it; the second one (content digest
    // followed by the attributes) accepts what some old signers produced.
    MdCtxPtr first(EVP_MD_CTX_new());
    MdCtxPtr second(EVP_MD_CTX_new());
    // The copies leave the chain's own context untouched. Two copies are needed because each
    // EVP_VerifyFinal below finalises the context it is given.
    if (first == nullptr || second == nullptr || EVP_MD_CTX_copy_ex(first.get(), contentDigest) != 1 ||
        EVP_MD_CTX_copy_ex(second.get(), contentDigest) != 1)
        return TSCLI_ERR_DIGEST_STATE;

    STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(signerInfo);
    // With signed attributes, the messageDigest attribute must equal the content's digest. The
    // signature then covers the DER of the attributes, encoded for verification by
    // PKCS7_ATTR_VERIFY. first is reinitialised so it hashes the attributes alone, while second
    // keeps the content's digest state and appends them. Without attributes, both contexts verify
    // over the content digest alone.
    if (attributes != nullptr && sk_X509_ATTRIBUTE_num(attributes) > 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        // first is finalised here to get the content digest before EVP_VerifyInit_ex restarts it.
        if (EVP_DigestFinal_ex(first.get(), digest, &digestLength) != 1)
            return TSCLI_ERR_DIGEST_STATE;
        ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(attributes);
        if (messageDigest == nullptr)
            return TSCLI_ERR_NO_DIGEST;
        if (ASN1_STRING_length(messageDigest) != static_cast<int>(digestLength) ||
            std::memcmp(ASN1_STRING_get0_data(messageDigest), digest, digestLength) != 0)
            return TSCLI_ERR_MESSAGE_DIGEST;

        // A digest NID that OpenSSL cannot resolve leaves fed false, and the token fails with
        // TSCLI_ERR_SIGNATURE.
        const EVP_MD* md = EVP_get_digestbynid(digestNid);
        unsigned char* der = nullptr;
        int derLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &der,
                                      ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
        bool fed = md != nullptr && derLength > 0 && EVP_VerifyInit_ex(first.get(), md, nullptr) == 1 &&
                   EVP_VerifyUpdate(first.get(), der, static_cast<size_t>(derLength)) == 1 &&
                   EVP_VerifyUpdate(second.get(), der, static_cast<size_t>(derLength)) == 1;
        // der is freed on every path once fed is known.
        OPENSSL_free(der);
        if (!fed)
            return TSCLI_ERR_SIGNATURE;
    }

    // X509_get0_pubkey adds no reference, so the key is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr)
        return TSCLI_ERR_SIGNER_KEY;
    const unsigned char* signature = ASN1_STRING_get0_data(signerInfo->enc_digest);
    unsigned int signatureLength = static_cast<unsigned int>(ASN1_STRING_length(signerInfo->enc_digest));
    // The RFC 5652 form is tried first, and second is only finalised when first fails.
    if (EVP_VerifyFinal(first.get(), signature, signatureLength, key) == 1)
        return 0;
    // A token that passes the second way must leave no error of the first behind.
    ERR_clear_error();
    if (EVP_VerifyFinal(second.get(), signature, signatureLength, key) == 1)
        return 0;
    return TSCLI_ERR_SIGNATURE;
}

int VerifyTokenSignature(PKCS7* token, X509** signer)
{
    // The checks run in order: token, signed type, one signer, content present. The first one that
    // fails gives the code.
    if (token == nullptr)
        return TSCLI_ERR_NO_TOKEN;
    if (!PKCS7_type_is_signed(token) || token->d.sign == nullptr)
        return TSCLI_ERR_NOT_SIGNED;
    STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(token);
    if (sk_PKCS7_SIGNER_INFO_num(signerInfos) != 1)
        return TSCLI_ERR_SIGNER_COUNT;
    if (PKCS7_get_detached(token))
        return TSCLI_ERR_DETACHED;

    // Only the token's own certificates count; whether the signer is trusted is for the
    // certificate checks, not for this one.
    STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0);
    // With no extra certificates and flags 0, the signer is looked up among the token's own
    // certificates. Only the stack is freed; cert remains the token's.
    int signerCount = sk_X509_num(signers);
    X509* cert = signerCount == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    if (cert == nullptr)
        return TSCLI_ERR_SIGNER_COUNT;

    // PKCS7_dataInit builds a chain that digests the embedded content as it is read. Reading it to
    // the end here fills the digest contexts that VerifyTokenSignerInfo then finds in the chain.
    BioPtr content(PKCS7_dataInit(token, nullptr));
    if (content == nullptr)
        return TSCLI_ERR_NO_DIGEST;
    unsigned char block[4096];
    int n;
    while ((n = BIO_read(content.get(), block, sizeof block)) > 0) {
    }
    // 0 is the end of the content; a negative count that is not a retry is a read failure.
    if (n < 0 && !BIO_should_retry(content.get()))
        return TSCLI_ERR_NO_DIGEST;

    int code = VerifyTokenSignerInfo(content.get(), token, sk_PKCS7_SIGNER_INFO_value(signerInfos, 0), cert);
    if (code == 0 && signer != nullptr) {
        // The extra reference lets the caller free the certificate independently of the token.
        X509_up_ref(cert);
        *signer = cert;
    }
    return code;
}

int ComputeTokenImprint(BIO* data, const X509_ALGOR* algorithm, unsigned char* digest, unsigned int* length)
{
    if (data == nullptr || algorithm == nullptr)
        return TSCLI_ERR_TOKEN_DIGEST;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    int nid = OBJ_obj2nid(oid);
    // The imprint OID goes to a NID, then to its short name, then to a digest. An OID unknown at
    // any step fails with TSCLI_ERR_TOKEN_DIGEST.
    const EVP_MD* md = nid != NID_undef ? EVP_get_digestbyname(OBJ_nid2sn(nid)) : nullptr;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // The conditions stop at the first failure, so the data is read only after the digest is
    // initialised.
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        !DigestAll(data, ctx.get()) || EVP_DigestFinal_ex(ctx.get(), digest, length) != 1)
        return TSCLI_ERR_TOKEN_DIGEST;
    return 0;
}

int CheckTokenTime(const TS_TST_INFO* info, const X509* cert, int64_t now, bool receivedNow)
{
    if (info == nullptr || cert == nullptr)
        return TSCLI_ERR_OUTSIDE_VALIDITY;
    const int64_t time = GeneralizedTimeToTime(TS_TST_INFO_get_time(info));
    // With now N and tolerance T, a token received now must lie in [N-T, N+T], while a kept token
    // only needs to be no later than N+T. This clock check comes first, so a date that fails both
    // the clock and the validity checks reports TSCLI_ERR_CLOCK.
    if (time > now + CLOCK_TOLERANCE_SECONDS || (receivedNow && time < now - CLOCK_TOLERANCE_SECONDS))
        return TSCLI_ERR_CLOCK;
    // A time that cannot be read is 0, before any certificate.
    if (time < Asn1TimeToTime(X509_get0_notBefore(cert)) || time > Asn1TimeToTime(X509_get0_notAfter(cert)))
        return TSCLI_ERR_OUTSIDE_VALIDITY;
    return 0;
}

int CheckTokenTime(PKCS7* token, int64_t now, bool receivedNow)
{
    // PKCS7_to_TS_TST_INFO decodes a new TSTInfo that info frees; a token that is not signed is
    // not looked into.
    TstInfoPtr info(token != nullptr && PKCS7_type_is_signed(token) ? PKCS7_to_TS_TST_INFO(token) : nullptr);
    if (info == nullptr)
        return TSCLI_ERR_NO_TSTINFO;
    STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0);
    const X509* cert = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    const int code = cert != nullptr ? CheckTokenTime(info.get(), cert, now, receivedNow) : TSCLI_ERR_SIGNER_COUNT;
    sk_X509_free(signers);
    // The lookups above leave nothing in OpenSSL's error queue for later callers.
    ERR_clear_error();
    return code;
}

int CheckTokenAfterSigning(int64_t tokenTime, int64_t signingTime)
{
    // A signingTime of 0 or less skips the check. With signing time S and tolerance T, a token at
    // S-T passes and one at S-T-1 fails.
    return signingTime > 0 && tokenTime < signingTime - CLOCK_TOLERANCE_SECONDS ? TSCLI_ERR_BEFORE_SIGNING : 0;
}

int CheckTsNonce(const TS_TST_INFO* info, const ASN1_INTEGER* nonce)
{
    const ASN1_INTEGER* tokenNonce = TS_TST_INFO_get_nonce(info);
    // A token without a nonce fails here; CheckTsResponse calls this only when the request carried
    // one.
    if (tokenNonce == nullptr || nonce == nullptr)
        return TSCLI_ERR_NONCE_MISMATCH;
    // Values, not encodings: a decoded INTEGER and one built here may differ in leading bytes.
    Owned<BIGNUM, BN_free> expected(ASN1_INTEGER_to_BN(nonce, nullptr));
    Owned<BIGNUM, BN_free> actual(ASN1_INTEGER_to_BN(tokenNonce, nullptr));
    if (expected == nullptr || actual == nullptr || BN_cmp(expected.get(), actual.get()) != 0)
        return TSCLI_ERR_NONCE_MISMATCH;
    return 0;
}

int FindGeneralName(const GENERAL_NAMES* names, const GENERAL_NAME* name)
{
    if (names == nullptr || name == nullptr)
        return -1;
    // GENERAL_NAME_cmp takes non-const arguments, hence the cast; 0 means equal.
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i)
        if (GENERAL_NAME_cmp(sk_GENERAL_NAME_value(names, i), const_cast<GENERAL_NAME*>(name)) == 0)
            return i;
    return -1;
}

int CheckTsaName(TS_TST_INFO* info, const X509* cert)
{
    const GENERAL_NAME* tsa = TS_TST_INFO_get_tsa(info);
    if (tsa == nullptr)
        return 0;
    if (cert == nullptr)
        return TSCLI_ERR_TSA_NAME;
    // A directory name that CompareX509Names finds equal to the subject is accepted before any
    // extension is decoded.
    if (tsa->type == GEN_DIRNAME && CompareX509Names(tsa->d.directoryName, X509_get_subject_name(cert), false) == 0)
        return 0;
    int position = -1;
    // Each turn, X509_get_ext_d2i searches after position for the next subjectAltName extension.
    // It gives null with position below 0 when none is left, and null with position at or above 0
    // when one cannot be decoded, in which case the loop moves on.
    for (;;) {
        Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, &position)));
        if (names == nullptr && position < 0)
            return TSCLI_ERR_TSA_NAME;
        if (FindGeneralName(names.get(), tsa) >= 0)
            return 0;
    }
}

int CheckTsResponse(TS_RESP* response, PKCS7* token, const ASN1_INTEGER* nonce, TS_MSG_IMPRINT* imprint,
                    X509** signer)
{
    if (signer != nullptr)
        *signer = nullptr;
    TS_TST_INFO* info = nullptr;
    TstInfoPtr ownInfo;
    // From a response, info and token are the response's own and are not freed here. Otherwise the
    // token's TSTInfo is decoded and owned by ownInfo, and a token that is not signed leaves info
    // null.
    if (response != nullptr) {
        info = TS_RESP_get_tst_info(response);
        token = TS_RESP_get_token(response);
    } else if (token != nullptr && PKCS7_type_is_signed(token)) {
        ownInfo.reset(PKCS7_to_TS_TST_INFO(token));
        info = ownInfo.get();
    }

    X509* rawCert = nullptr;
    // The signature is checked before any content, so an unsigned or badly signed token reports
    // its signature code first.
    if (int code = VerifyTokenSignature(token, &rawCert); code != 0)
        return code;
    // The certificate is owned from here on, so every error return below frees it.
    X509Ptr cert(rawCert);

    // A correctly signed token whose content is not a TSTInfo.
    if (info == nullptr)
        return TSCLI_ERR_NO_TSTINFO;
    if (TS_TST_INFO_get_version(info) != 1)
        return TSCLI_ERR_TSTINFO_VERSION;
    // The imprint is the request's in its algorithm as in its bytes: the same bytes named as
    // another algorithm's digest stamp other data.
    TS_MSG_IMPRINT* tokenImprint = TS_TST_INFO_get_msg_imprint(info);
    // A missing imprint on either side counts as a mismatch; the algorithms are compared by OID,
    // and the bytes one by one.
    if (imprint == nullptr || tokenImprint == nullptr ||
        !SameAlgorithm(TS_MSG_IMPRINT_get_algo(tokenImprint), TS_MSG_IMPRINT_get_algo(imprint)) ||
        !SameBytes(TS_MSG_IMPRINT_get_msg(tokenImprint), TS_MSG_IMPRINT_get_msg(imprint)))
        return TSCLI_ERR_IMPRINT_MISMATCH;
    if (nonce != nullptr) {
        if (int code = CheckTsNonce(info, nonce); code != 0)
            return code;
    }
    if (int code = CheckTsaName(info, cert.get()); code != 0)
        return code;

    // Ownership passes to the caller only when every check has passed.
    if (signer != nullptr)
        *signer = cert.release();
    return 0;
}
