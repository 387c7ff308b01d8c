/*
 * Declares, with OpenSSL's ASN.1 templates, the encoders and decoders of time-stamped data, and
 * adds two steps on top. ParseTsdContentInfo reads a content info from a stream in DER or base64.
 * TakeTimeStampedData takes the first time-stamp token and the covered bytes out of the decoded
 * tree. The streamed reader also applies TakeTimeStampedData to a tree rebuilt with an empty
 * content.
 */
#include "library/signature/TimeStampedData.h"

#include <cstring>
#include <new>

#include <openssl/objects.h>

// The CRL is OPTIONAL, so a token alone decodes with CertificateList null.
ASN1_SEQUENCE(TimeStampAndCRL) = {
    ASN1_SIMPLE(TimeStampAndCRL, TimeStampToken, PKCS7),
    ASN1_OPT(TimeStampAndCRL, CertificateList, X509_CRL),
} ASN1_SEQUENCE_END(TimeStampAndCRL)
IMPLEMENT_ASN1_FUNCTIONS(TimeStampAndCRL)

ASN1_ITEM_TEMPLATE(TimeStampTokenEvidence) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, TimeStampTokenEvidence, TimeStampAndCRL)
ASN1_ITEM_TEMPLATE_END(TimeStampTokenEvidence)
IMPLEMENT_ASN1_FUNCTIONS(TimeStampTokenEvidence)

// The evidence-record and other kinds are SEQUENCEs under an implicit tag; as ASN1_SEQUENCE they
// keep their whole encoding, which is all anyone here needs of them.
ASN1_CHOICE(Evidence) = {
    ASN1_IMP_SEQUENCE_OF(Evidence, d.tstEvidence, TimeStampAndCRL, 0),
    ASN1_IMP(Evidence, d.ersEvidence, ASN1_SEQUENCE, 1),
    ASN1_IMP(Evidence, d.otherEvidence, ASN1_SEQUENCE, 2),
} ASN1_CHOICE_END(Evidence)
IMPLEMENT_ASN1_FUNCTIONS(Evidence)

// Hash-protected metadata is covered as it was written: the record keeps its received encoding so
// that re-encoding gives back the very bytes the time stamp covers, even when they were not DER.
ASN1_SEQUENCE_enc(MetaData, enc, 0) = {
    ASN1_SIMPLE(MetaData, hashProtected, ASN1_BOOLEAN),
    ASN1_OPT(MetaData, fileName, ASN1_UTF8STRING),
    ASN1_OPT(MetaData, IA5String, ASN1_IA5STRING),
    ASN1_SET_OF_OPT(MetaData, otherMetaData, X509_ATTRIBUTE),
} ASN1_SEQUENCE_END_enc(MetaData, MetaData)
IMPLEMENT_ASN1_FUNCTIONS(MetaData)

ASN1_SEQUENCE(TimeStampedData) = {
    ASN1_SIMPLE(TimeStampedData, version, ASN1_INTEGER),
    ASN1_OPT(TimeStampedData, dataUri, ASN1_IA5STRING),
    ASN1_OPT(TimeStampedData, metaData, MetaData),
    ASN1_OPT(TimeStampedData, content, ASN1_OCTET_STRING),
    ASN1_SIMPLE(TimeStampedData, temporalEvidence, Evidence),
} ASN1_SEQUENCE_END(TimeStampedData)
IMPLEMENT_ASN1_FUNCTIONS(TimeStampedData)

ASN1_SEQUENCE(TSDContentInfo) = {
    ASN1_SIMPLE(TSDContentInfo, contentType, ASN1_OBJECT),
    ASN1_EXP(TSDContentInfo, content, TimeStampedData, 0),
} ASN1_SEQUENCE_END(TSDContentInfo)
IMPLEMENT_ASN1_FUNCTIONS(TSDContentInfo)

namespace {

const char* const TSD_CONTENT_TYPE = "1.2.840.113549.1.9.16.1.31";

TSDContentInfo* DecodeThroughBase64(BIO* in, bool oneLine) {
    // The base64 filter sits over in only for this attempt and is popped before it is freed, so in
    // itself stays with the caller.
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64)
        return nullptr;
    if (oneLine)
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, in);
    auto* tsd = static_cast<TSDContentInfo*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(TSDContentInfo), chain, nullptr));
    BIO_pop(b64);
    BIO_free(b64);
    (void)BIO_reset(in);
    return tsd;
}

bool IsTimeStampedDataType(const ASN1_OBJECT* type) {
    // With no_name set to 1, only the dotted numeric form is accepted, so no name lookup is
    // involved.
    ASN1_OBJECT* expected = OBJ_txt2obj(TSD_CONTENT_TYPE, 1);
    bool same = expected && type && OBJ_cmp(type, expected) == 0;
    ASN1_OBJECT_free(expected);
    return same;
}

}  // namespace

TSDContentInfo* ParseTsdContentInfo(BIO* in) {
    if (!in)
        return nullptr;
    // One byte is peeked and the stream rewound. 0x30, the DER SEQUENCE tag, means binary input;
    // anything else is tried as base64.
    unsigned char first = 0;
    int got = BIO_read(in, &first, 1);
    (void)BIO_reset(in);
    if (got != 1)
        return nullptr;
    if (first == 0x30) {
        auto* tsd = static_cast<TSDContentInfo*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(TSDContentInfo), in, nullptr));
        (void)BIO_reset(in);
        return tsd;
    }
    // Base64 with line breaks is tried first, then base64 as one unbroken line, which BIO_f_base64
    // only reads with BIO_FLAGS_BASE64_NO_NL set.
    if (TSDContentInfo* tsd = DecodeThroughBase64(in, false))
        return tsd;
    return DecodeThroughBase64(in, true);
}

bool TakeTimeStampedData(TSDContentInfo* tsd, PKCS7** token, unsigned char** data, int64_t* dataLen,
                         int64_t* contentOffset) {
    if (!tsd || !IsTimeStampedDataType(tsd->contentType) || !tsd->content)
        return false;
    TimeStampedData* tsdata = tsd->content;
    if (!tsdata->content || !tsdata->temporalEvidence || tsdata->temporalEvidence->type != TSD_EVIDENCE_TST)
        return false;
    STACK_OF(TimeStampAndCRL)* evidence = tsdata->temporalEvidence->d.tstEvidence;
    TimeStampAndCRL* first = sk_TimeStampAndCRL_value(evidence, 0);
    if (!first || !first->TimeStampToken)
        return false;

    unsigned char* prefix = nullptr;
    int64_t prefixLen = 0;
    // The metadata's received encoding, kept through its enc field, becomes the prefix only when
    // it is hash-protected; otherwise the prefix stays empty.
    if (tsdata->metaData && tsdata->metaData->hashProtected) {
        int n = i2d_MetaData(tsdata->metaData, &prefix);
        if (n <= 0)
            return false;
        prefixLen = n;
    }
    const int64_t contentLen = ASN1_STRING_length(tsdata->content);
    // For 20 bytes of hash-protected metadata and 1000 content octets, total is 1020 and the
    // content offset is 20.
    const int64_t total = prefixLen + contentLen;

    if (data) {
        // At least one byte is allocated, so an empty covered data still gives the caller a buffer
        // to delete[].
        auto* bytes = new (std::nothrow) unsigned char[total > 0 ? total : 1];
        if (!bytes) {
            OPENSSL_free(prefix);
            return false;
        }
        if (prefixLen)
            std::memcpy(bytes, prefix, prefixLen);
        if (contentLen)
            std::memcpy(bytes + prefixLen, ASN1_STRING_get0_data(tsdata->content), contentLen);
        *data = bytes;
    }
    OPENSSL_free(prefix);
    if (dataLen)
        *dataLen = total;
    if (contentOffset)
        *contentOffset = prefixLen;

    // A CRL that travels beside the token belongs with the token's own CRLs for the opener.
    if (first->CertificateList && PKCS7_type_is_signed(first->TimeStampToken))
        PKCS7_add_crl(first->TimeStampToken, first->CertificateList);
    if (token) {
        *token = first->TimeStampToken;
        // Nulling the field moves the token out, so freeing tsd afterwards leaves the caller's
        // token alone.
        first->TimeStampToken = nullptr;
    }
    return true;
}
