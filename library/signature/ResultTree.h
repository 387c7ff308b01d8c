// The verification result tree: what a checking operation finds, collected as plain records
// before the report is written from them. Nothing of the tree outlives the operation's call.
//
// The records are plain data (zeroed means empty). The records that the tree owns (nested and
// added documents, countersigners) are released with delete, so they come from NewResultDocument
// and NewSignerResult; the top document may live anywhere.
#pragma once

#include <openssl/safestack.h>
#include <openssl/x509.h>

#include <cstdint>

constexpr int MAX_SIGNERS = 10;
constexpr int MAX_COUNTER_SIGNERS = 10;

// Result codes and times of the tree: 0 means none; times are seconds since 1970 UTC.
using ResultTime = int64_t;

enum ResultDocumentKind {
    RESULT_DOC_DATA = 0,
    RESULT_DOC_SIGNED = 1,
    RESULT_DOC_ENVELOPED = 2,
    RESULT_DOC_TIMESTAMP = 3,
    RESULT_DOC_XMLSIGNATURE = 4,
    RESULT_DOC_PDFSIGNATURE = 5,
};

enum ResultStatus {
    RESULT_STATUS_OK = 0,
    RESULT_STATUS_ERROR = 1,
    RESULT_STATUS_WARNING = 2,
};

// The accreditation flag of a certificate-verification engine that marks a qualified certificate.
constexpr int ACCREDITATION_QUALIFIED = 2;

struct CertCheckResult {
    char checkText[1024];
    char revocationText[1024];
    int warningCode;
    int reserved1;
    int accreditation;
    int resultCode;
    ResultTime verificationTime;
    X509* certificate;
    X509_CRL* crl;
    STACK_OF(X509)* chain;
    int revocationReason;  // -1 when not revoked or not known
    ResultTime revocationTime;
    ResultTime thisUpdate;
    ResultTime nextUpdate;
};

struct SignerResult {
    char digestAlgorithm[64];
    // -1 unusable signed attributes, 0 no signing-certificate attribute, 1 signingCertificate,
    // 2 signingCertificateV2; lowered to the lowest of the countersigners.
    int cadesLevel;
    char digest[68];
    CertCheckResult certCheck;
    char info[2048];
    CertCheckResult tsaCheck;
    ResultTime signingTime;
    ResultTime timeStampTime;
    int warningCode;
    int errorCode;
    int timeStampCode;
    int counterSignerCount;
    // A ready report fragment shown in place of the algorithm, digest and info rows.
    char detailText[10240];
    int counterWarningCode;
    int counterErrorCode;
    SignerResult* counterSigners[MAX_COUNTER_SIGNERS];
};

struct SignersResult {
    int count;
    int reserved1;
    int errorCode;
    int warningCode;
    int cadesLevel;
    int reserved2;
    SignerResult signer[MAX_SIGNERS];
};

struct TimeStampResult {
    int reserved1;
    int resultCode;
    char info[20000];  // ready report elements describing the token
    ResultTime time;
    CertCheckResult tsaCheck;
};

struct DecryptResult {
    int resultCode;
    char info[1024];
    int reserved1;
    CertCheckResult certCheck;
};

struct ResultDocument;
DEFINE_STACK_OF(ResultDocument)

struct ResultDocument {
    int kind;     // ResultDocumentKind
    int xmlKind;  // what the XML-signature engine calls the document (kind 4 only)
    int contentLength;
    int errorCode;
    int warningCode;
    int cadesLevel;
    char contentInfo[1024];
    SignersResult signers;
    DecryptResult decrypt;
    TimeStampResult timeStamp;
    ResultDocument* nested;                       // owned
    STACK_OF(ResultDocument)* addedContents;      // owned, with every document in it
};

void InitResultDocument(ResultDocument* doc);

// Release what the record owns (depth first), but not the record itself.
void FreeResultDocument(ResultDocument* doc);
void FreeSignersResult(SignersResult* signers);
void FreeSignerResult(SignerResult* signer);
void FreeDecryptResult(DecryptResult* decrypt);
void FreeTimeStampResult(TimeStampResult* timeStamp);
void FreeCertCheckResult(CertCheckResult* check);

void ClearSignersResult(SignersResult* signers);
void ClearDecryptResult(DecryptResult* decrypt);
void ClearTimeStampResult(TimeStampResult* timeStamp);

// 1 error when errorCode is set, else 2 warning when warningCode is set, else 0.
int GetResultStatus(int errorCode, int warningCode);

// Heap records of the tree. A document comes initialised, a countersigner zeroed; both are null
// when memory runs out. DeleteResultDocument releases what the document owns and the record.
ResultDocument* NewResultDocument();
void DeleteResultDocument(ResultDocument* doc);
SignerResult* NewSignerResult();
void DeleteSignerResult(SignerResult* signer);

// Appends doc to parent's added documents, which then own it; false (doc still the caller's)
// when the list cannot grow.
bool AppendAddedContent(ResultDocument* parent, ResultDocument* doc);
int AddedContentCount(const ResultDocument& doc);
const ResultDocument* AddedContentAt(const ResultDocument& doc, int index);
