/*
 * Turns a certificate's certificatePolicies extension into report XML through AppendXml, and
 * integers into decimal text. WriteCertificatePolicies decodes the extension, writes each policy's
 * identifier and hands each qualifier to WriteQualifier, which shows CPS URIs, passes user notices
 * to WriteUserNotice and names other qualifiers by identifier. OidText, DisplayText and
 * DecimalText give empty text or raw bytes instead of failing.
 */
#include "library/signature/CertDetails.h"

#include "library/signature/XmlWriter.h"

#include <openssl/bn.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

namespace {

// Room of OpenSSL's text form of an identifier, and of the list of notice numbers.
constexpr int OID_TEXT_SIZE = 1024;
constexpr size_t NOTICE_NUMBERS_SIZE = 1024;

std::string OidText(const ASN1_OBJECT* oid)
{
    // A null or unconvertible identifier gives empty text; a longer name is cut to the buffer,
    // since OBJ_obj2txt writes at most its size.
    char text[OID_TEXT_SIZE] = "";
    if (oid != nullptr && OBJ_obj2txt(text, sizeof text, oid, 0) < 0)
        text[0] = '\0';
    return text;
}

// A DisplayText (IA5, Visible, BMP or UTF8 string) as UTF-8, so that a BMPString reads as its
// characters rather than as zero bytes between letters; the raw bytes when it cannot be converted.
std::string DisplayText(const ASN1_STRING* text)
{
    if (text == nullptr)
        return {};
    unsigned char* utf8 = nullptr;
    // On failure nothing is allocated and the string's own bytes are used as they stand.
    const int length = ASN1_STRING_to_UTF8(&utf8, text);
    if (length < 0)
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<size_t>(std::max(0, ASN1_STRING_length(text))));
    std::string result(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return result;
}

std::string DecimalText(const ASN1_INTEGER* value)
{
    // Going through a BIGNUM prints an integer of any length in full; BN_bn2dec puts "-" before a
    // negative one.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(value, nullptr), BN_free);
    if (number == nullptr)
        return {};
    char* text = BN_bn2dec(number.get());
    if (text == nullptr)
        return {};
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

void WriteQualifier(std::string& out, const POLICYQUALINFO* qualifier)
{
    switch (OBJ_obj2nid(qualifier->pqualid)) {
    case NID_id_qt_cps: {
        std::string uri = DisplayText(qualifier->d.cpsuri);
        std::replace(uri.begin(), uri.end(), '&', '/');
        AppendXml(out, "<CPSURI label=\"CPS\">%s</CPSURI>", uri);
        break;
    }
    case NID_id_qt_unotice:
        WriteUserNotice(out, qualifier->d.usernotice);
        break;
    default:
        AppendXml(out, "<CPSUNK label=\"Unknown Qualifier\">%s</CPSUNK>", OidText(qualifier->pqualid));
        break;
    }
}

}  // namespace

int WriteCertificatePolicies(std::string& out, X509* cert)
{
    if (cert == nullptr)
        return 1;
    // -1 searches from the first extension, so only the first certificatePolicies extension is
    // shown.
    const int position = X509_get_ext_by_NID(cert, NID_certificate_policies, -1);
    if (position < 0)
        return 1;
    CERTIFICATEPOLICIES* policies =
        static_cast<CERTIFICATEPOLICIES*>(X509V3_EXT_d2i(X509_get_ext(cert, position)));
    if (policies == nullptr)
        return 1;
    for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
        const POLICYINFO* policy = sk_POLICYINFO_value(policies, i);
        AppendXml(out, "<CPOID label=\"Certificate Policy n.%d OID:\">%s</CPOID>", i + 1, OidText(policy->policyid));
        for (int q = 0; q < sk_POLICYQUALINFO_num(policy->qualifiers); ++q)
            WriteQualifier(out, sk_POLICYQUALINFO_value(policy->qualifiers, q));
    }
    // An extension with no policies still gives 0 with nothing appended.
    CERTIFICATEPOLICIES_free(policies);
    return 0;
}

void WriteUserNotice(std::string& out, const USERNOTICE* notice)
{
    if (notice == nullptr)
        return;
    if (notice->noticeref != nullptr) {
        std::string numbers;
        for (int i = 0; i < sk_ASN1_INTEGER_num(notice->noticeref->noticenos); ++i) {
            const std::string number = DecimalText(sk_ASN1_INTEGER_value(notice->noticeref->noticenos, i));
            // added counts the ", " before all but the first number. Unreadable numbers, and those
            // that would bring the list to 1024 characters or more, are left out, and a later
            // shorter one may still fit. E.g. "1, 2" (4) plus "3" adds 3, giving 7.
            const size_t added = (numbers.empty() ? 0 : 2) + number.size();
            if (number.empty() || numbers.size() + added >= NOTICE_NUMBERS_SIZE)
                continue;
            if (!numbers.empty())
                numbers += ", ";
            numbers += number;
        }
        // The organization row is written even when it is absent, as empty text.
        AppendXml(out, "<CPNOTICEREF label=\"Organization\">%s</CPNOTICEREF>",
                  DisplayText(notice->noticeref->organization));
        AppendXml(out, "<CPNOTICEREFINT label=\"Numbers\">%s</CPNOTICEREFINT>", numbers);
    }
    if (notice->exptext != nullptr)
        AppendXml(out, "<CPEXPTEXT label=\"Explicit Text\">%s</CPEXPTEXT>", DisplayText(notice->exptext));
}

std::string SerialNumberText(const ASN1_INTEGER* serial)
{
    return serial != nullptr ? DecimalText(serial) : std::string();
}
