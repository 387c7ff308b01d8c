// Routines on PKCS#7 structures that opening and decryption need beyond OpenSSL's own.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

// 1 when p7's content type is none of the six PKCS#7 types (data, signedData, envelopedData,
// signedAndEnvelopedData, digestedData, encryptedData), e.g. the TSTInfo inside a time-stamp
// token; else 0. A null p7 gives 0.
int IsOtherContentType(const PKCS7* p7);

// 1 when IsOtherContentType is 1 and the content is carried as an OCTET STRING, else 0.
int IsOtherOctetContent(const PKCS7* p7);

// The signer's signingTime signed attribute (a UTCTime or a GeneralizedTime), or null. It belongs
// to si.
const ASN1_TIME* GetSigningTimeAttribute(PKCS7_SIGNER_INFO* si);

// For a signed-and-enveloped p7: turns the first signer's encrypted digest, which other producers
// encrypt with the content-encryption key, back into the plain signature value, so that the
// ordinary signature check applies. key is the private key of the recipient certificate cert.
// 1 when the digest is ready (also when it already has the size of a signature), 0 on any
// failure, which leaves the signer unchanged.
int DecryptSignerDigest(PKCS7* p7, EVP_PKEY* key, X509* cert);
