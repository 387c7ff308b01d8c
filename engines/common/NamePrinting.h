// X.509 names as text, in the three forms the suite shows.
#pragma once

#include <openssl/x509.h>

// RDNs in the name's order, " = " and ", " (" + " inside a multi-valued RDN); values that need
// RFC 2253 escaping are quoted.
constexpr unsigned long NAME_FLAGS_SPACED = XN_FLAG_SPC_EQ | XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_ESC_2253 |
                                            ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_QUOTE |
                                            ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_DUMP_UNKNOWN |
                                            ASN1_STRFLGS_DUMP_DER;
// RFC 2253 order, "=" and ", " (" + " inside); attribute types without a name are dumped as DER.
constexpr unsigned long NAME_FLAGS_DN = XN_FLAG_DUMP_UNKNOWN_FIELDS | XN_FLAG_DN_REV | XN_FLAG_SEP_CPLUS_SPC |
                                        ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_CTRL |
                                        ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_DUMP_UNKNOWN |
                                        ASN1_STRFLGS_DUMP_DER;
// As NAME_FLAGS_DN with "," and "+" alone.
constexpr unsigned long NAME_FLAGS_DN_COMPACT = XN_FLAG_DUMP_UNKNOWN_FIELDS | XN_FLAG_DN_REV |
                                                XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_ESC_2253 |
                                                ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_UTF8_CONVERT |
                                                ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;

// The name printed with the given X509_NAME_print_ex flags, in UTF-8. A text that does not fit
// in size - 1 characters is not cut: the buffer receives the empty text.
char* X509NameToText(const X509_NAME* name, char* buffer, int size, unsigned long flags);

// The three forms, each in the system code page.
char* X509NameToTextSpaced(const X509_NAME* name, char* buffer, int size);
// The subject text of the login session and of the verification report.
char* X509NameToDN(const X509_NAME* name, char* buffer, int size);
char* X509NameToDNCompact(const X509_NAME* name, char* buffer, int size);
