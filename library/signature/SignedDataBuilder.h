// What the parts of the signed-data builder share: a signer of the library's kind, the signing
// pass over a content stream, the certificates and CRLs carried by an envelope, and the
// time-stamp attribute; and the content as a signature or an encryption takes it in. Internal to
// signature creation and encryption.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>

namespace signedata {

// A signed-data object with id-data content; detached ones carry no content octets.
PKCS7* NewSignedData(bool detached);

// Adds a signer for cert and key to p7 with the SHA-256 digest, the contentType attribute when
// wanted, and with CadesSign the signingCertificateV2 attribute. The signer is p7's; null when it
// cannot be added.
PKCS7_SIGNER_INFO* AddLibrarySigner(PKCS7* p7, X509* cert, EVP_PKEY* key, bool withContentType);

// Digests everything source gives, in blocks, and signs every signer of p7; attached content is
// kept in p7. With a mimeName the content goes in as the base64 body of a MIME attachment of
// that name. expected, the count of bytes source is likely to give (0 when not known), lets
// attached content be kept without reallocations. false when a read fails or a signer cannot be
// signed.
// With limit >= 0 exactly limit bytes of source are signed (fewer fail). With a sink (a detached
// p7), the content is written there as it is digested. With covered, the envelope that p7's
// signers are to join, the same pass holds the content to covered's signers: it is digested with
// their algorithms too, and p7's signers sign only when every signer of covered signed it;
// *coverage receives CheckSignersCover's code (SignerVerification.h).
bool SignStream(PKCS7* p7, BIO* source, const std::string& mimeName, int64_t expected = 0, int64_t limit = -1,
                BIO* sink = nullptr, PKCS7* covered = nullptr, int* coverage = nullptr);

// SignStream over the content that produce writes to the stream it is given (a detached p7).
bool SignProduced(PKCS7* p7, const std::function<bool(BIO* to)>& produce);

// The content as SignStream signs it, written to to: source as it is, or with a mimeName as the
// base64 body of a MIME attachment; with limit >= 0 exactly limit bytes of source.
bool WriteContent(BIO* to, BIO* source, const std::string& mimeName, int64_t limit);
// What WriteContent writes for content bytes with a mimeName: the headers, then base64 in lines
// of 64 characters, each ended by LF.
int64_t MimeAttachmentSize(int64_t content, const std::string& mimeName);

// Copies of the certificate and the CRL into p7, each unless p7 holds it already. false on
// failure.
bool AddCertificateOnce(PKCS7* p7, X509* cert);
bool AddCrlOnce(PKCS7* p7, X509_CRL* crl);

// The signer at position index of a signed-data object, or null.
PKCS7_SIGNER_INFO* SignerAt(PKCS7* p7, int index);

// An attribute with one SEQUENCE value made of der (OPENSSL_malloc'ed length bytes, taken over
// in any case): a time-stamp token or a countersignature. Null on failure.
X509_ATTRIBUTE* SequenceAttribute(int nid, unsigned char* der, int length);
// Appends the attribute (taken over in any case) to the signer's unsigned attributes. false on
// failure.
bool AddUnsignedAttribute(PKCS7_SIGNER_INFO* si, X509_ATTRIBUTE* attribute);

// A time-stamp token over the signer's signature value, in its unsigned attributes in place of
// the first one it had. 0, RequestTimeStampToken's code, TSCLI_ERR_BEFORE_SIGNING for a token
// older than the signer's signing time, or 20200; the signer is unchanged on failure.
int AttachTimeStamp(PKCS7_SIGNER_INFO* si);

// A countersignature of target by cert and key, in target's unsigned attributes beside any it
// had; the certificate joins envelope. 0, AttachTimeStamp's code when ts is set, 20200, or 1
// when the countersignature cannot be computed.
int CounterSign(PKCS7* envelope, PKCS7_SIGNER_INFO* target, X509* cert, EVP_PKEY* key, int ts);

}  // namespace signedata
