// The key object through which a token's private key is used: OpenSSL 3 ignores an RSA method
// set on a certificate's own decoded key, so the key object is a new RSA key of the
// certificate's modulus and public exponent whose private operations run through the token
// engine's RSA method. Besides the modulus, the new key carries only the reference that the
// engine may have attached to the certificate's own RSA object (its extra-data entry 0), by which
// the engine's method finds its private key.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

struct rsa_meth_st;

// The key object of cert with method's private operations, or null when the certificate's key
// is not RSA, method is null or the key cannot be made. The caller frees it.
EVP_PKEY* TokenKeyFromCertificate(X509* cert, const rsa_meth_st* method);

// The key object of a session certificate: as above with the RSA method of the token engine of
// that name (an enabled engine of category 1; a null name takes the first one). When the engine
// offers no method, or the key is not RSA, the certificate's own public key, which signs and
// decrypts nothing. The caller frees it; null without a certificate or when it cannot be made.
// A private operation of the key that fails with a reason its engine raised (TokenFailure.h)
// leaves that reason for TakeKeyFailure, whatever the thread's error queue goes through later.
EVP_PKEY* SessionKeyObject(const char* engineName, X509* cert);

// The reason of this thread's last failed private operation of a session key object, or 0;
// forgotten once taken.
int TakeKeyFailure();
