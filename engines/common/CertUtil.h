// The certificate utility module shared by the security library and the engines: this header
// brings in all of it (names, times, hex, texts) and adds the routines on whole certificates.
#pragma once

#include "engines/common/Asn1Time.h"
#include "engines/common/HexCodec.h"
#include "engines/common/NameCompare.h"
#include "engines/common/NamePrinting.h"
#include "engines/common/TextUtil.h"

#include <openssl/x509.h>

// Room for one fingerprint text of CertFingerprints, terminator included.
constexpr int FINGERPRINT_TEXT_SIZE = 41;

// 0 when both certificates have the same serial number (type, length, bytes) and issuer
// (CompareX509Names), else a signed difference.
int CompareIssuerSerial(const X509* a, const X509* b);

// The first certificate of certs issued by issuer with that serial number, or null. The
// certificate stays owned by the list.
X509* FindCertByIssuerSerial(const STACK_OF(X509)* certs, const X509_NAME* issuer, const ASN1_INTEGER* serial);

// Upper-case hex MD5 (32 digits), SHA-1 and RIPEMD-160 (40 digits) of the certificate's DER,
// each into a buffer of FINGERPRINT_TEXT_SIZE; a null buffer is skipped. Every buffer given is
// emptied first; false when a fingerprint could not be computed.
bool CertFingerprints(const X509* cert, char* md5, char* sha1, char* ripemd160);
