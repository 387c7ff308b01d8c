// Qualified-certificate statements (RFC 3739, ETSI EN 319 412-5) and the holder's date of birth,
// read from a certificate for its details in the verification report.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

// Iso4217CurrencyCode ::= CHOICE { alphabetic PrintableString, numeric INTEGER }
constexpr int ISO4217_ALPHABETIC = 0;
constexpr int ISO4217_NUMERIC = 1;
struct ISO4217CURRENCYCODE {
    int type;  // ISO4217_ALPHABETIC or ISO4217_NUMERIC
    union {
        ASN1_PRINTABLESTRING* alphabetic;
        ASN1_INTEGER* numeric;
    } value;
};
DECLARE_ASN1_FUNCTIONS(ISO4217CURRENCYCODE)

// MonetaryValue ::= SEQUENCE { currency, amount INTEGER, exponent INTEGER }: amount * 10^exponent.
struct MONETARYVALUE {
    ISO4217CURRENCYCODE* currency;
    ASN1_INTEGER* amount;
    ASN1_INTEGER* exponent;
};
DECLARE_ASN1_FUNCTIONS(MONETARYVALUE)

// QCStatement ::= SEQUENCE { statementId OID, statementInfo ANY DEFINED BY statementId OPTIONAL }
// The information is kept as it came and read by the statement's identifier: decoding it against
// a list of expected shapes would reject the whole extension as soon as one statement (QcType,
// QcPDS, a national one) has a shape of its own.
struct QC_STATEMENT {
    ASN1_OBJECT* statementId;
    ASN1_TYPE* statementInfo;  // null when absent
};
DECLARE_ASN1_FUNCTIONS(QC_STATEMENT)
DECLARE_ASN1_DUP_FUNCTION(QC_STATEMENT)
DEFINE_STACK_OF(QC_STATEMENT)

// QCStatements ::= SEQUENCE OF QCStatement
using QC_STATEMENTS = STACK_OF(QC_STATEMENT);
DECLARE_ASN1_FUNCTIONS(QC_STATEMENTS)

// The information of a QcLimitValue statement, or null when it is absent or not a MonetaryValue.
// The caller frees the result.
MONETARYVALUE* QcStatementLimitValue(const QC_STATEMENT* statement);
// The integer of a QcRetentionPeriod statement, or null; it belongs to the statement.
const ASN1_INTEGER* QcStatementRetentionPeriod(const QC_STATEMENT* statement);

// What a certificate says about being qualified, as the report shows it. Empty texts and zeros
// mean "not present".
struct QcInfo {
    int dirAttrsPresent;    // the certificate has a subjectDirectoryAttributes extension
    int dirAttrsCritical;
    char dateOfBirth[64];   // FormatGeneralizedTime text of the first dateOfBirth, or ""
    int qcPresent;          // the certificate has a qcStatements extension, even one that does not decode
    int qcCritical;
    int compliance;         // QcCompliance present
    int sscd;               // QcSSCD present
    int retentionYears;     // QcRetentionPeriod, 0 when absent
    double limitAmount;     // QcLimitValue amount * 10^exponent, 0 when absent
    char currency[4];       // QcLimitValue currency: alphabetic code or decimal numeric code, at most 3 characters
};

// Zeroes info, then fills the qcStatements fields from the certificate's first qcStatements
// extension. A statement that appears twice counts as its last occurrence.
void DecodeQcStatements(const X509* cert, QcInfo* info);

// Fills the subject-directory-attribute fields (and only those) from the certificate's first
// subjectDirectoryAttributes extension.
void DecodeSubjectDirectoryAttributes(const X509* cert, QcInfo* info);

// Both of the above, in that order.
QcInfo ReadQcInfo(const X509* cert);
