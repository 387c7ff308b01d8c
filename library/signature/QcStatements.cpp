/*
 * Reads a certificate's qcStatements extension and the date of birth from its subject directory
 * attributes into one QcInfo. The ASN.1 templates describe the statement list, the monetary limit
 * value with its currency choice, and the attribute sequence; the DER of each extension is decoded
 * with these templates. Recognised statements set flags or fill the retention period and limit
 * amount, while unknown or unresolvable statement ids are skipped. ReadQcInfo runs
 * DecodeQcStatements first because that call zeroes the whole QcInfo, and
 * DecodeSubjectDirectoryAttributes resets only its own fields.
 */
#include "library/signature/QcStatements.h"

#include "engines/common/Asn1Time.h"
#include "library/core/OpenSslSetup.h"

#include <openssl/objects.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

// A currency code is either alphabetic text (PrintableString) or a numeric INTEGER, and the
// decoded type tells which member of value is set.
ASN1_CHOICE(ISO4217CURRENCYCODE) = {
    ASN1_SIMPLE(ISO4217CURRENCYCODE, value.alphabetic, ASN1_PRINTABLESTRING),
    ASN1_SIMPLE(ISO4217CURRENCYCODE, value.numeric, ASN1_INTEGER),
} ASN1_CHOICE_END(ISO4217CURRENCYCODE)
IMPLEMENT_ASN1_FUNCTIONS(ISO4217CURRENCYCODE)

ASN1_SEQUENCE(MONETARYVALUE) = {
    ASN1_SIMPLE(MONETARYVALUE, currency, ISO4217CURRENCYCODE),
    ASN1_SIMPLE(MONETARYVALUE, amount, ASN1_INTEGER),
    ASN1_SIMPLE(MONETARYVALUE, exponent, ASN1_INTEGER),
} ASN1_SEQUENCE_END(MONETARYVALUE)
IMPLEMENT_ASN1_FUNCTIONS(MONETARYVALUE)

ASN1_SEQUENCE(QC_STATEMENT) = {
    ASN1_SIMPLE(QC_STATEMENT, statementId, ASN1_OBJECT),
    ASN1_OPT(QC_STATEMENT, statementInfo, ASN1_ANY),
} ASN1_SEQUENCE_END(QC_STATEMENT)
IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENT)

// OpenSSL's dup macro returns void*, which C++ does not convert on its own.
QC_STATEMENT* QC_STATEMENT_dup(const QC_STATEMENT* statement)
{
    return static_cast<QC_STATEMENT*>(ASN1_item_dup(ASN1_ITEM_rptr(QC_STATEMENT), statement));
}

// The extension's value is a bare SEQUENCE OF QC_STATEMENT, decoded straight into a stack of
// statements.
ASN1_ITEM_TEMPLATE(QC_STATEMENTS) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, statements, QC_STATEMENT)
ASN1_ITEM_TEMPLATE_END(QC_STATEMENTS)
IMPLEMENT_ASN1_FUNCTIONS(QC_STATEMENTS)

namespace {

// SubjectDirectoryAttributes ::= SEQUENCE SIZE (1..MAX) OF Attribute
using DIR_ATTRIBUTES = STACK_OF(X509_ATTRIBUTE);
// Defined without IMPLEMENT_ASN1_FUNCTIONS, so it is decoded through ASN1_item_d2i with this item
// in DecodeSubjectDirectoryAttributes.
ASN1_ITEM_TEMPLATE(DIR_ATTRIBUTES) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, attributes, X509_ATTRIBUTE)
ASN1_ITEM_TEMPLATE_END(DIR_ATTRIBUTES)

// The value of a statement's information of the given universal type, or null.
const ASN1_STRING* InfoOfType(const QC_STATEMENT* statement, int type)
{
    if (statement == nullptr || statement->statementInfo == nullptr || statement->statementInfo->type != type)
        return nullptr;
    // For a SEQUENCE, OpenSSL keeps the whole encoding (tag included) in asn1_string, which is
    // what lets QcStatementLimitValue run d2i on it.
    return statement->statementInfo->value.asn1_string;
}

// A whole-number field of a statement as a 64-bit value; false when it does not fit.
bool ReadInteger(const ASN1_INTEGER* value, int64_t* out)
{
    return value != nullptr && ASN1_INTEGER_get_int64(out, value) == 1;
}

void CopyCurrency(const ISO4217CURRENCYCODE* code, char* currency, size_t size)
{
    // Zeroing the buffer first keeps the result NUL-terminated, and it stays empty when the code
    // is missing or cannot be read.
    std::memset(currency, 0, size);
    if (code == nullptr)
        return;
    if (code->type == ISO4217_ALPHABETIC && code->value.alphabetic != nullptr) {
        // The bytes as they are; an embedded zero ends the text there.
        const int length = ASN1_STRING_length(code->value.alphabetic);
        // A negative length counts as zero, and the copy stops at size - 1 so the final zero
        // remains.
        const size_t count = std::min<size_t>(length > 0 ? static_cast<size_t>(length) : 0, size - 1);
        std::memcpy(currency, ASN1_STRING_get0_data(code->value.alphabetic), count);
    } else if (code->type == ISO4217_NUMERIC) {
        int64_t numeric = 0;
        if (!ReadInteger(code->value.numeric, &numeric))
            return;
        char text[32];
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(numeric));
        // Keeps only the first three characters of the decimal text: 978 becomes "978", while 1000
        // would become "100".
        std::snprintf(currency, size, "%.3s", text);
    }
}

void ReadLimitValue(const QC_STATEMENT* statement, QcInfo* info)
{
    MONETARYVALUE* value = QcStatementLimitValue(statement);
    if (value == nullptr)
        return;
    int64_t amount = 0;
    int64_t exponent = 0;
    if (ReadInteger(value->amount, &amount) && ReadInteger(value->exponent, &exponent)) {
        // The limit is amount times ten to the exponent, so amount 5 with exponent 3 gives 5000.0;
        // the currency is copied only when both integers fit in 64 bits.
        info->limitAmount = static_cast<double>(amount) * std::pow(10.0, static_cast<double>(exponent));
        if (value->currency != nullptr)
            CopyCurrency(value->currency, info->currency, sizeof info->currency);
    }
    // QcStatementLimitValue hands back a newly decoded value, which is freed here on every path
    // that got one.
    MONETARYVALUE_free(value);
}

void ReadRetention(const QC_STATEMENT* statement, QcInfo* info)
{
    int64_t years = 0;
    if (!ReadInteger(QcStatementRetentionPeriod(statement), &years))
        return;
    // A period no certificate can mean is left as not stated rather than wrapped into a small one.
    if (years >= INT32_MIN && years <= INT32_MAX)
        info->retentionYears = static_cast<int>(years);
}

void ReadStatements(const ASN1_OCTET_STRING* value, QcInfo* info)
{
    const unsigned char* p = ASN1_STRING_get0_data(value);
    // Unreadable DER leaves info as the caller set it, apart from the flags already filled in.
    QC_STATEMENTS* statements = d2i_QC_STATEMENTS(nullptr, &p, ASN1_STRING_length(value));
    if (statements == nullptr)
        return;

    // The identifiers are looked up once before the loop; a statement matching none of them is
    // ignored.
    const int compliance = LumadexNid(LumadexOid::QcCompliance);
    const int sscd = LumadexNid(LumadexOid::QcSSCD);
    const int retention = LumadexNid(LumadexOid::QcRetentionPeriod);
    const int limit = LumadexNid(LumadexOid::QcLimitValue);
    for (int i = 0; i < sk_QC_STATEMENT_num(statements); ++i) {
        const QC_STATEMENT* statement = sk_QC_STATEMENT_value(statements, i);
        const int nid = OBJ_obj2nid(statement->statementId);
        if (nid == NID_undef)
            continue;
        if (nid == compliance)
            info->compliance = 1;
        else if (nid == sscd)
            info->sscd = 1;
        else if (nid == retention)
            ReadRetention(statement, info);
        else if (nid == limit)
            ReadLimitValue(statement, info);
    }
    // Frees the stack together with each decoded statement.
    sk_QC_STATEMENT_pop_free(statements, QC_STATEMENT_free);
}

}  // namespace

MONETARYVALUE* QcStatementLimitValue(const QC_STATEMENT* statement)
{
    const ASN1_STRING* sequence = InfoOfType(statement, V_ASN1_SEQUENCE);
    if (sequence == nullptr)
        return nullptr;
    const unsigned char* p = ASN1_STRING_get0_data(sequence);
    const long length = ASN1_STRING_length(sequence);
    MONETARYVALUE* value = d2i_MONETARYVALUE(nullptr, &p, length);
    // The decoded value must use the whole encoding; trailing bytes after it make the result null.
    if (value != nullptr && p != ASN1_STRING_get0_data(sequence) + length) {
        MONETARYVALUE_free(value);
        return nullptr;
    }
    return value;
}

const ASN1_INTEGER* QcStatementRetentionPeriod(const QC_STATEMENT* statement)
{
    return InfoOfType(statement, V_ASN1_INTEGER);
}

void DecodeQcStatements(const X509* cert, QcInfo* info)
{
    if (info == nullptr)
        return;
    // Every field is cleared, including the directory-attribute fields, so this has to run before
    // DecodeSubjectDirectoryAttributes.
    std::memset(info, 0, sizeof *info);
    if (cert == nullptr)
        return;
    // Only the first qcStatements extension is read; a later duplicate is not looked at.
    const int position = X509_get_ext_by_NID(cert, NID_qcStatements, -1);
    if (position < 0)
        return;
    X509_EXTENSION* extension = X509_get_ext(cert, position);
    info->qcPresent = 1;
    info->qcCritical = X509_EXTENSION_get_critical(extension) ? 1 : 0;
    ReadStatements(X509_EXTENSION_get_data(extension), info);
}

void DecodeSubjectDirectoryAttributes(const X509* cert, QcInfo* info)
{
    if (info == nullptr)
        return;
    // Only this call's own fields are reset, which keeps what DecodeQcStatements already filled
    // in.
    info->dirAttrsPresent = 0;
    info->dirAttrsCritical = 0;
    info->dateOfBirth[0] = '\0';
    if (cert == nullptr)
        return;
    const int position = X509_get_ext_by_NID(cert, LumadexNid(LumadexOid::SubjDirAttrs), -1);
    if (position < 0)
        return;
    X509_EXTENSION* extension = X509_get_ext(cert, position);
    info->dirAttrsPresent = 1;
    info->dirAttrsCritical = X509_EXTENSION_get_critical(extension) ? 1 : 0;

    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    const unsigned char* p = ASN1_STRING_get0_data(value);
    DIR_ATTRIBUTES* attributes = reinterpret_cast<DIR_ATTRIBUTES*>(
        ASN1_item_d2i(nullptr, &p, ASN1_STRING_length(value), ASN1_ITEM_rptr(DIR_ATTRIBUTES)));
    if (attributes == nullptr)
        return;
    // Only the first dateOfBirth attribute and its first value are used, and only when that value
    // is a GeneralizedTime; otherwise dateOfBirth stays empty.
    const int at = X509at_get_attr_by_NID(attributes, NID_id_pda_dateOfBirth, -1);
    if (at >= 0) {
        const ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(X509at_get_attr(attributes, at), 0);
        if (first != nullptr && first->type == V_ASN1_GENERALIZEDTIME)
            FormatGeneralizedTime(first->value.generalizedtime, info->dateOfBirth, sizeof info->dateOfBirth);
    }
    // The decoded attribute list is released on every path after a successful decode.
    sk_X509_ATTRIBUTE_pop_free(attributes, X509_ATTRIBUTE_free);
}

QcInfo ReadQcInfo(const X509* cert)
{
    QcInfo info;
    DecodeQcStatements(cert, &info);
    DecodeSubjectDirectoryAttributes(cert, &info);
    return info;
}
