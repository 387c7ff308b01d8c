// The verification mark: a flag carried by a certificate object that says the certificate was
// verified before it reached the report (certificates read from a certificate archive, or marked
// by a certificate-verification engine). The report only chooses a label word by it.
//
// OpenSSL 3 has no free flag on a certificate, and the mark must cross from engines built apart
// from the library, so it lives in the certificate's own auxiliary trust settings as a rejection
// for a purpose of the suite's private arc (2.25.15438703691780015040954229421395817631). No
// chain verification ever asks for that purpose, so the mark changes no trust decision; like
// every auxiliary setting it stays with the object and is not part of the DER.
#pragma once

#include <openssl/x509.h>

#define VERIFICATION_MARK_OID "2.25.15438703691780015040954229421395817631"

// false when the certificate could not take the mark (no memory); marking twice is harmless.
bool SetVerificationMark(X509* cert);
bool HasVerificationMark(const X509* cert);
