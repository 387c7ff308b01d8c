// Certificate details the verification report shows (certificate policies, integers and serial
// numbers as text), and the search of a certificate's issuer in a chain.
#pragma once

#include "engines/common/IntegerText.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

// --- Report elements of certificate policies -------------------------------------------------
//
// Appended as ready XML (values escaped): per policy <CPOID label="Certificate Policy n.N OID:">,
// then per qualifier <CPSURI label="CPS"> (every "&" of the URI shown as "/"), the user-notice
// elements, or <CPSUNK label="Unknown Qualifier"> with the qualifier's identifier. Identifiers
// read as OpenSSL's long name when it knows them, else as dotted numbers.

// Appends the elements of the certificate's first certificatePolicies extension; 1 when there is
// none or it does not decode (nothing is appended), else 0.
int WriteCertificatePolicies(std::string& out, X509* cert);

// <CPNOTICEREF label="Organization"> and <CPNOTICEREFINT label="Numbers"> ("1, 2, 3") when the
// notice has a reference, <CPEXPTEXT label="Explicit Text"> when it has an explicit text.
void WriteUserNotice(std::string& out, const USERNOTICE* notice);

// --- Integers as text ------------------------------------------------------------------------


// The full decimal text of a serial number of any length ("-" in front when negative), for the
// report's serial-number row; "" for a null or unreadable value.
std::string SerialNumberText(const ASN1_INTEGER* serial);

// --- Issuer search ---------------------------------------------------------------------------

// The result of CheckIssued: OpenSSL's verification error numbers of the same meaning.
constexpr int ISSUER_CHECK_OK = 0;
constexpr int ISSUER_CHECK_NAME_MISMATCH = X509_V_ERR_SUBJECT_ISSUER_MISMATCH;           // 29
constexpr int ISSUER_CHECK_KEY_ID_MISMATCH = X509_V_ERR_AKID_SKID_MISMATCH;              // 30
constexpr int ISSUER_CHECK_ISSUER_SERIAL_MISMATCH = X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH;  // 31
constexpr int ISSUER_CHECK_NO_CERT_SIGN = X509_V_ERR_KEYUSAGE_NO_CERTSIGN;                // 32

// Whether issuer issued subject, by names (CompareNames), the subject's authority key identifier
// against the issuer's key identifier, issuer name and serial, and the issuer's key usage. The
// signature is not checked.
int CheckIssued(X509* issuer, X509* subject);

// The first certificate of chain, in chain order, that CheckIssued accepts as cert's issuer, or
// null (also for an empty or null chain). The result belongs to the chain.
X509* FindIssuerInChain(X509* cert, STACK_OF(X509)* chain);

// 0 when the names are equal as the suite matches issuers (CompareX509Names of the certificate
// utilities: PrintableString and UTF8String of one text are equal, case and inner blank runs of
// PrintableString ignored, emailAddress without regard to case), else a non-zero ordering value.
int CompareNames(const X509_NAME* a, const X509_NAME* b);
