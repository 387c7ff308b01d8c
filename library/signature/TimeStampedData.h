// Time-stamped data (RFC 5544): a content info of type id-ct-timestampedData
// (1.2.840.113549.1.9.16.1.31) that carries a file together with the RFC 3161 time-stamp tokens
// covering it. The library only reads it: input loading takes the first token as the envelope
// and the covered bytes as the data beside it.
#pragma once

#include <cstdint>

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

// TimeStampAndCRL ::= SEQUENCE { timeStamp TimeStampToken, crl CertificateList OPTIONAL }
struct TimeStampAndCRL {
    PKCS7* TimeStampToken;
    X509_CRL* CertificateList;
};
DECLARE_ASN1_FUNCTIONS(TimeStampAndCRL)
DEFINE_STACK_OF(TimeStampAndCRL)

// TimeStampTokenEvidence ::= SEQUENCE SIZE(1..MAX) OF TimeStampAndCRL
typedef STACK_OF(TimeStampAndCRL) TimeStampTokenEvidence;
DECLARE_ASN1_FUNCTIONS(TimeStampTokenEvidence)

// Evidence ::= CHOICE { tstEvidence [0], ersEvidence [1], otherEvidence [2] }. The last two are
// kept as their whole encoding (tag included), undecoded.
struct Evidence {
    int type;  // 0 tstEvidence, 1 ersEvidence, 2 otherEvidence
    union {
        STACK_OF(TimeStampAndCRL)* tstEvidence;
        ASN1_STRING* ersEvidence;
        ASN1_STRING* otherEvidence;
    } d;
};
DECLARE_ASN1_FUNCTIONS(Evidence)

constexpr int TSD_EVIDENCE_TST = 0;
constexpr int TSD_EVIDENCE_ERS = 1;
constexpr int TSD_EVIDENCE_OTHER = 2;

// MetaData ::= SEQUENCE { hashProtected BOOLEAN, fileName UTF8String OPTIONAL,
//   mediaType IA5String OPTIONAL, otherMetaData Attributes OPTIONAL }
struct MetaData {
    ASN1_BOOLEAN hashProtected;  // 0 false, anything else true
    ASN1_UTF8STRING* fileName;
    ASN1_IA5STRING* IA5String;  // the media type
    STACK_OF(X509_ATTRIBUTE)* otherMetaData;
    ASN1_ENCODING enc;  // the encoding as received, given back by i2d_MetaData
};
DECLARE_ASN1_FUNCTIONS(MetaData)

// TimeStampedData ::= SEQUENCE { version INTEGER, dataUri IA5String OPTIONAL,
//   metaData MetaData OPTIONAL, content OCTET STRING OPTIONAL, temporalEvidence Evidence }
struct TimeStampedData {
    ASN1_INTEGER* version;
    ASN1_IA5STRING* dataUri;
    MetaData* metaData;
    ASN1_OCTET_STRING* content;
    Evidence* temporalEvidence;
};
DECLARE_ASN1_FUNCTIONS(TimeStampedData)

// ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT TimeStampedData }
struct TSDContentInfo {
    ASN1_OBJECT* contentType;
    TimeStampedData* content;
};
DECLARE_ASN1_FUNCTIONS(TSDContentInfo)

// Reads a TSDContentInfo from the stream: DER when its first byte is 0x30, otherwise base64 with
// line breaks and then base64 on one line. The stream is rewound after every attempt (the caller
// may rewind again). A new object that the caller frees with TSDContentInfo_free, or null.
// Decoding is bounded by OpenSSL's own limits on nesting and by the stream's actual length.
TSDContentInfo* ParseTsdContentInfo(BIO* in);

// What input loading takes from a decoded TSDContentInfo. Accepts it only when its content type
// is id-ct-timestampedData, it carries its content octets, and its evidence is of the
// time-stamp-token kind; otherwise returns false and writes no output.
// On success (every output is optional):
//   token          the first evidence entry's time-stamp token, moved out of tsd (the caller frees
//                  it with PKCS7_free); that entry's CRL, when present, is added to its CRLs;
//   data, dataLen  a new[] buffer (release with delete[]) with the covered data: the DER of the
//                  metadata followed by the content octets when the metadata is hash-protected,
//                  else the content octets alone; dataLen gets its length even without data;
//   contentOffset  where the content begins in that data (the metadata prefix's length, or 0).
bool TakeTimeStampedData(TSDContentInfo* tsd, PKCS7** token, unsigned char** data, int64_t* dataLen,
                         int64_t* contentOffset);
