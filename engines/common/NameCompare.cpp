/*
 * Compares X.509 distinguished names entry by entry, with rules that depend on the string type.
 * PrintableString and mixed PrintableString/UTF8String values go through
 * CompareAsn1StringsCanonical, which ignores ASCII case and leading and trailing white space and
 * collapses inner runs of it. E-mail IA5 values are compared ignoring case, and all other values
 * byte for byte. CompareX509Names checks the entry count, then each entry's value and set number,
 * and only then the attribute types. Every result is 0 for equal or a signed difference; with
 * tracing on, the first reason for a difference is logged.
 */
#include "engines/common/NameCompare.h"

#include "engines/common/ModuleLog.h"

#include <cstring>

namespace {

constexpr int TRACE_LEVEL = 4;
constexpr const char* TRACE_PREFIX = "Name compare different entry ";

// ASCII only: the outcome must not depend on the process's locale.
bool IsSpace(unsigned char c)
{
    // Tab, line feed, vertical tab, form feed and carriage return, plus the space.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int Lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// A view of a string's bytes, not owned; null data means length 0.
struct Bytes {
    const unsigned char* data = nullptr;
    int length = 0;
};

// Moves p past the white space that starts the n bytes at it.
void SkipLeadingSpaces(const unsigned char*& p, int& n)
{
    while (n > 0 && IsSpace(*p)) {
        ++p;
        --n;
    }
}

Bytes BytesOf(const ASN1_STRING* s)
{
    Bytes b;
    if (s != nullptr && ASN1_STRING_get0_data(s) != nullptr) {
        b.data = ASN1_STRING_get0_data(s);
        b.length = ASN1_STRING_length(s);
    }
    return b;
}

bool IsPrintableUtf8Pair(int typeA, int typeB)
{
    return (typeA == V_ASN1_PRINTABLESTRING && typeB == V_ASN1_UTF8STRING) ||
           (typeA == V_ASN1_UTF8STRING && typeB == V_ASN1_PRINTABLESTRING);
}

}  // namespace

int CompareAsn1StringsCanonical(const ASN1_STRING* a, const ASN1_STRING* b)
{
    Bytes x = BytesOf(a);
    Bytes y = BytesOf(b);
    const unsigned char* c = x.data;
    const unsigned char* d = y.data;
    int i = x.length;
    int j = y.length;

    SkipLeadingSpaces(c, i);
    SkipLeadingSpaces(d, j);
    // Trailing white space is trimmed from the lengths, not the pointers.
    while (i > 0 && IsSpace(c[i - 1]))
        --i;
    while (j > 0 && IsSpace(d[j - 1]))
        --j;

    while (i > 0 && j > 0) {
        if (Lower(*c) != Lower(*d))
            return Lower(*c) - Lower(*d);
        ++c;
        --i;
        ++d;
        --j;
        // After a matching character, if both texts continue with white space, the whole run is
        // skipped in each, so "a  b" equals "A b". "a b" and "ab" still differ: after 'a', a space
        // (32) meets 'b' (98), giving -66.
        if (i > 0 && j > 0 && IsSpace(*c) && IsSpace(*d)) {
            SkipLeadingSpaces(c, i);
            SkipLeadingSpaces(d, j);
        }
    }
    // When one text runs out, the one with characters left is the greater.
    return i - j;
}

int CompareIA5NoCase(const ASN1_STRING* a, const ASN1_STRING* b)
{
    Bytes x = BytesOf(a);
    Bytes y = BytesOf(b);
    // Here lengths are compared before contents and white space counts, unlike the canonical
    // compare.
    if (x.length != y.length)
        return x.length - y.length;
    for (int k = 0; k < x.length; ++k) {
        int difference = Lower(x.data[k]) - Lower(y.data[k]);
        if (difference != 0)
            return difference;
    }
    return 0;
}

int CompareX509Names(const X509_NAME* a, const X509_NAME* b, bool trace)
{
    // Logs the kind of difference at level 4 when trace is set, and returns result unchanged.
    auto differs = [trace](const char* what, int result) {
        if (trace)
            ModuleLog(TRACE_LEVEL, 0, "%s%s", TRACE_PREFIX, what);
        return result;
    };

    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);

    int count = X509_NAME_entry_count(a);
    if (count != X509_NAME_entry_count(b))
        return differs("number", count - X509_NAME_entry_count(b));

    // Entries are walked from the last; all values and set numbers are checked before any
    // attribute type, in the loop below.
    for (int k = count - 1; k >= 0; --k) {
        const X509_NAME_ENTRY* entryA = X509_NAME_get_entry(a, k);
        const X509_NAME_ENTRY* entryB = X509_NAME_get_entry(b, k);
        const ASN1_STRING* valueA = X509_NAME_ENTRY_get_data(entryA);
        const ASN1_STRING* valueB = X509_NAME_ENTRY_get_data(entryB);
        int typeA = ASN1_STRING_type(valueA);
        int typeB = ASN1_STRING_type(valueB);

        int result;
        if (typeA != typeB) {
            // Of the mixed types, only PrintableString against UTF8String is compared on content;
            // any other mix differs by its type codes.
            if (!IsPrintableUtf8Pair(typeA, typeB))
                return differs("type", typeA - typeB);
            result = CompareAsn1StringsCanonical(valueA, valueB);
        } else if (typeA == V_ASN1_PRINTABLESTRING) {
            result = CompareAsn1StringsCanonical(valueA, valueB);
        } else if (typeA == V_ASN1_IA5STRING &&
                   OBJ_obj2nid(X509_NAME_ENTRY_get_object(entryA)) == NID_pkcs9_emailAddress) {
            result = CompareIA5NoCase(valueA, valueB);
        } else {
            // All other types, including IA5 values that are not e-mail addresses, must match byte
            // for byte.
            Bytes x = BytesOf(valueA);
            Bytes y = BytesOf(valueB);
            if (x.length != y.length)
                return differs("length", x.length - y.length);
            result = x.length > 0 ? std::memcmp(x.data, y.data, static_cast<size_t>(x.length)) : 0;
        }
        if (result != 0)
            return differs("content", result);

        // Entries that share a set number form one multi-valued RDN, so the grouping must match
        // too.
        int setA = X509_NAME_ENTRY_set(entryA);
        int setB = X509_NAME_ENTRY_set(entryB);
        if (setA != setB)
            return differs("set", setA - setB);
    }

    for (int k = count - 1; k >= 0; --k) {
        int result = OBJ_cmp(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(a, k)),
                             X509_NAME_ENTRY_get_object(X509_NAME_get_entry(b, k)));
        if (result != 0)
            return differs("object type", result);
    }
    return 0;
}
