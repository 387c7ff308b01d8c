// Comparison of X.509 names as the suite matches issuers and signers: OpenSSL's order of
// comparison, except that a PrintableString and a UTF8String of the same text are equal.
#pragma once

#include <openssl/x509.h>

// 0 when equal, else a signed difference. With trace, the reason of a difference is written to
// the module log at debug level.
int CompareX509Names(const X509_NAME* a, const X509_NAME* b, bool trace);

// 0 when the two strings are equal without regard to ASCII case; different lengths give the
// length difference.
int CompareIA5NoCase(const ASN1_STRING* a, const ASN1_STRING* b);

// 0 when the two strings are equal without regard to ASCII case, to leading and trailing white
// space, and to the length of runs of white space inside.
int CompareAsn1StringsCanonical(const ASN1_STRING* a, const ASN1_STRING* b);
