// The ESS signing-certificate signed attribute of a signer (CAdES): building it and checking it.
//
// Version 1 is signingCertificate (RFC 2634, 1.2.840.113549.1.9.16.2.12, SHA-1 ids), version 2
// signingCertificateV2 (RFC 5035, 1.2.840.113549.1.9.16.2.47). Both are built and read through
// the version-2 records: an ESSCertIDv2 without its algorithm identifier has the same encoding
// as an ESSCertID. Every object a function returns belongs to the caller.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Results of EssCheckSigningCertificate (their texts are in the result-code table).
constexpr int ESS_ERR_BOTH_VERSIONS = 26000;         // a version-1 and a version-2 attribute
constexpr int ESS_ERR_NO_SIGNED_ATTRIBUTES = 26001;  // the signer has no signed attributes at all
constexpr int ESS_ERR_HASH = 26002;                  // the certificate's digest is not the id's hash
constexpr int ESS_ERR_ISSUER_SERIAL = 26003;         // issuerSerial names another certificate
constexpr int ESS_ERR_DUPLICATE = 26004;             // two attributes of one version
constexpr int ESS_ERR_VALUE_COUNT = 26005;           // not exactly one attribute value
constexpr int ESS_ERR_BAD_VALUE = 26006;             // not a signing-certificate structure with an id
constexpr int ESS_ERR_DIGEST_ALGORITHM = 26007;      // the id's digest is unknown
constexpr int ESS_ERR_NOT_SHA256 = 26008;            // the signer's digest is not SHA-256 (set by the opening code)
constexpr int ESS_WARN_MISSING = 46001;              // no signing-certificate attribute
constexpr int ESS_WARN_VERSION1 = 46002;             // a matching version-1 attribute

// IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber CertificateSerialNumber }
struct QV_ESS_ISSUER_SERIAL {
    STACK_OF(GENERAL_NAME)* issuer;
    ASN1_INTEGER* serial;
};
DECLARE_ASN1_FUNCTIONS(QV_ESS_ISSUER_SERIAL)

// ESSCertID ::= SEQUENCE { certHash OCTET STRING, issuerSerial IssuerSerial OPTIONAL }
struct QV_ESS_CERT_ID {
    ASN1_OCTET_STRING* hash;
    QV_ESS_ISSUER_SERIAL* issuer_serial;
};
DECLARE_ASN1_FUNCTIONS(QV_ESS_CERT_ID)
DEFINE_STACK_OF(QV_ESS_CERT_ID)

// SigningCertificate ::= SEQUENCE { certs SEQUENCE OF ESSCertID, policies SEQUENCE OF PolicyInformation OPTIONAL }
struct QV_ESS_SIGNING_CERT {
    STACK_OF(QV_ESS_CERT_ID)* cert_ids;
    STACK_OF(POLICYINFO)* policy_info;
};
DECLARE_ASN1_FUNCTIONS(QV_ESS_SIGNING_CERT)

// ESSCertIDv2 ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier DEFAULT sha256, certHash OCTET STRING,
//                            issuerSerial IssuerSerial OPTIONAL }
struct QV_ESS_CERT_IDV2 {
    X509_ALGOR* algorithmIdentifier;  // null: SHA-256 in a version-2 attribute, SHA-1 in a version-1 one
    ASN1_OCTET_STRING* hash;
    QV_ESS_ISSUER_SERIAL* issuer_serial;
};
DECLARE_ASN1_FUNCTIONS(QV_ESS_CERT_IDV2)
DEFINE_STACK_OF(QV_ESS_CERT_IDV2)

// SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2, policies ... OPTIONAL }
struct QV_ESS_SIGNING_CERTV2 {
    STACK_OF(QV_ESS_CERT_IDV2)* cert_ids;
    STACK_OF(POLICYINFO)* policy_info;  // never written
};
DECLARE_ASN1_FUNCTIONS(QV_ESS_SIGNING_CERTV2)

// The id of one certificate: the digest (an OpenSSL digest NID, NID_sha1 and NID_sha256 being the
// usual ones) of its DER, and with issuerSerial non-zero its issuer and serial number. The
// algorithm identifier is written only for digests other than SHA-1 and SHA-256. Null when the
// digest is unknown or the id cannot be built.
QV_ESS_CERT_IDV2* EssCreateCertId(const X509* cert, int issuerSerial, int digestNid);

// The signer's id first, then one id per certificate of others (may be null), in order; null when
// any id cannot be built.
QV_ESS_SIGNING_CERTV2* EssCreateSigningCert(const X509* signer, const STACK_OF(X509)* others, int issuerSerial,
                                            int digestNid);

// The signed attribute itself: signingCertificate for NID_sha1, signingCertificateV2 for every
// other digest, with one SEQUENCE value. Null on failure.
X509_ATTRIBUTE* EssCreateSigningCertAttribute(const X509* signer, const STACK_OF(X509)* others, int issuerSerial,
                                              int digestNid);

// Puts the attribute into *attributes (created when null): an attribute of the same type is
// replaced in its position, otherwise it is appended. 1 on success, 0 on failure, which leaves
// the list as it was.
int EssAddSigningCertificate(STACK_OF(X509_ATTRIBUTE)** attributes, const X509* signer,
                             const STACK_OF(X509)* others, int issuerSerial, int digestNid);

// Checks a signer's signed attributes against its certificate: 0, or one of the codes above. The
// version found (0 none, 1, 2) and the digest NID used are stored through the pointers that are
// not null; the version is left untouched when the check ends before it is known (26000, 26001,
// 26004), and the digest when it ends before the id is read.
int EssCheckSigningCertificate(const STACK_OF(X509_ATTRIBUTE)* attributes, const X509* cert, int* version,
                               int* digestNid);

// Adds a SHA-256 signer with a version-2 attribute (with issuerSerial) to a PKCS#7 signed-data
// object; the new signer (owned by p7), or null with p7 left without it.
PKCS7_SIGNER_INFO* AddSha256Signer(PKCS7* p7, X509* cert, EVP_PKEY* key);

// The same on CMS signed data; flags are CMS_add1_signer's. An attribute that CMS_CADES made is
// replaced by the library's own. Null when the signer could not be added, or (the signer then
// stays in cms without the attribute) when memory ran out for the attribute.
CMS_SignerInfo* AddSha256SignerCms(CMS_ContentInfo* cms, X509* cert, EVP_PKEY* key, unsigned int flags);
