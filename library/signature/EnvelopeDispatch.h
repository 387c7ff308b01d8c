// The front of the signature engine: the session's envelope and XML-signature operations behind
// the exports, with the codes every caller passes, the file forms mapped onto the buffer forms,
// and the XML and PDF signatures handed to their engines.
//
// Conventions of every operation: an input length of 0 or less makes the input a file path; an
// output length preset to -1 makes *outbuff the output file's path (see OutputWriter.h);
// buffers and reports handed back are released with SafeDeleteCharArray. A report stored before
// a later step failed stays with the caller. Every file an operation reads is opened once, when
// it begins (RequestInputs.h): one that changes while it is read fails the operation with 20100
// (another size) or 20107 (other bytes), and nothing is written.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "library/core/EngineData.h"
#include "library/signature/ResultTree.h"

class CSecurityCore;

// Pkcs7Operation
constexpr int PKCS7_OP_SIGN = 0;
constexpr int PKCS7_OP_ENCRYPT = 1;
constexpr int PKCS7_OP_TIMESTAMP = 2;
constexpr int PKCS7_OP_SIGN_QUALIFIED = 3;
constexpr int PKCS7_OP_XML_SIGN = 4;
constexpr int PKCS7_OP_XML_SIGN_QUALIFIED = 5;
constexpr int PKCS7_OP_PDF_SIGN = 6;
constexpr int PKCS7_OP_PDF_SIGN_QUALIFIED = 7;

// Key usages the operations ask the key chooser for.
constexpr int KEY_USAGE_DIGITAL_SIGNATURE = 0x80;
constexpr int KEY_USAGE_NON_REPUDIATION = 0x40;

// The option string that makes the input the digest of a PDF revision.
constexpr const char* DETACHED_PDF_OPTION = "DETACHEDPDF";

namespace envelope {

// op 0 to 3 go to their operation; any other op does nothing and answers 0.
int Pkcs7CreateBuffer(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen, int op,
                      const void* detachorlist, int64_t detachorlistLen, int ts, int addsign, int withCrl, int smime,
                      int format, char** outxml, int silent);
int Pkcs7CreateFile(CSecurityCore& core, const char* inbuff, const char* outbuff, int op, const char* detachorlist,
                    int ts, int addsign, int withCrl, int smime, int format, char** outxml, int silent);
int Pkcs7OpenBuffer(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen,
                    int onelevel, char** outxml);
int Pkcs7OpenFile(CSecurityCore& core, const char* inbuff, const char* outbuff, int onelevel, char** outxml);

// InputEncoding, InputKind and the detached flag of the input (each output optional): 0; 20100
// when the input is a path to something that is no file to read; 20102 when neither input
// loading nor, for a file, the XML and PDF engines recognise it.
int GetFileTypeP7(const void* inbuff, int64_t inLen, int* encoding, int* type, int* detached);

// The certificate check of one certificate (a file when len <= 0), with its CERTIFICATE report.
int VerifyCert(const void* cert, int64_t len, char** outxml);

// XML signature of the file inbuff into outbuff with the session's key; templ may be null. ts
// and addsign are accepted and not used.
int XMLSignCreateFileTempl(CSecurityCore& core, const char* inbuff, const char* outbuff, const char* templ,
                           int qualified, int ts, int addsign, int withCrl, char** outxml, int silent);
// The XML engine's verification of a file, as a signature tree; the second argument is not used.
int XMLSignOpenFile(const char* inbuff, const char* unused, char** outxml);
// One added document below parent per engine document record (XmlDocumentRecord*), with its
// signers checked and its nested records below it.
void BuildXmlSignatureResult(ResultDocument* parent, const stack_st* records);

// PDF signature of inbuff into outbuff: the engine's digest of the revision is signed detached
// with the session's key and handed back to the engine.
int PdfSignFile(CSecurityCore& core, const char* inbuff, const char* outbuff, int qualified, int ts, int addsign,
                int withCrl, char** outxml, int silent);
// The PDF engine's verification of every signature of a file (at most 10), as a signature tree.
int PdfVerifyFile(const char* inbuff, char** outxml);

// The test of the signer's certificate before a signature is made: the certificate check now,
// with its CERTIFICATE report stored in outxml when given. 20127 (no verification engine)
// becomes a warning when tolerated; a certificate with a critical extension that OpenSSL does not
// understand fails with 22034 whatever the engines say. With withCrl, a passed check must have
// found a CRL (else 20124), which goes to crl when given. The certificate stays the caller's.
int TestSignerCertificate(X509* cert, bool tolerateNoVerificationEngine, int withCrl, char** outxml,
                          X509_CRL** crl);

}  // namespace envelope

// Dispatchers of the XML and PDF signature engines: 1 when no enabled engine of the category
// (or of the given name) is loaded, else the entry's result.
int EngineXmlSign(const char* name, X509* cert, EVP_PKEY* key, const char* in, int inLen, char** out, int* outLen,
                  const char* templ, int templLen, int flags, int* result, intptr_t reserved);
int EngineXmlVerify(const char* name, const char* in, int len, stack_st** documents, intptr_t reserved);
int EnginePdfSignPhase(const char* name, const char* in, const char* out, void* context, int mode,
                       const unsigned char* signature, int signatureLen, const unsigned char* digestIn,
                       int digestInLen, unsigned char** digest, int* digestLen, const unsigned char* certDer,
                       int certDerLen, int page, int x1, int y1, int x2, int y2, int flags, const char* text,
                       int reserved, char** label);
int EnginePdfVerify(const char* name, const char* in, const char* signatureName, void* context, char** names,
                    unsigned char** certDer, int* certDerLen, int* reserved1, int* errorFlag, int* wholeDocument,
                    int* revision, int* revisions, int* reserved2, int* reserved3);
