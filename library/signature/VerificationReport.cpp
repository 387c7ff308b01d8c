/*
 * Writes the XML verification report from a result tree into one growing string.
 * WriteTopDocumentReport enters WriteDocument, which recurses through nested or added documents
 * and hands signed kinds to WriteSignersReport. For each signer, WriteSignerBody writes the
 * signer's rows, and WriteCounterSigners calls WriteSignerBody back for each countersigner.
 * Certificate nodes go through WriteCertificateBlock, WriteCertificateDetails and WriteChain.
 * Label texts come from the localised-text section through Label and GetReportText. The header's
 * depth limits stop each recursion, with a warning logged, and HandOverReport gives the caller a
 * heap copy of the finished text.
 */
#include "library/signature/VerificationReport.h"

#include "engines/common/Asn1Time.h"
#include "engines/common/NamePrinting.h"
#include "library/core/LocalisedText.h"
#include "library/core/Log.h"
#include "library/signature/CertDetails.h"
#include "library/signature/ErrorTexts.h"
#include "library/signature/QcStatements.h"
#include "library/signature/VerificationMark.h"
#include "library/signature/XmlWriter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

namespace {

// Section of the localised-text file that holds the labels; GetReportText builds keys from it, so
// label 24 is read as "XMLMESS_24".
constexpr const char* REPORT_SECTION = "XMLMESS";
// Shown in place of any date that CTimeText or FormatReportDate cannot convert.
constexpr const char* INVALID_VALUE = "Valore errato";
constexpr int NAME_SIZE = 1024;

// Label numbers of the localised-text section.
enum Label {
    // Each value is a key number in the localised-text file, so changing a value makes the report
    // show a different text.
    L_ACCREDITED = 1,
    L_ACCREDITED_OTHER = 2,
    L_NOT_ACCREDITED = 3,
    L_CERTIFICATE = 4,
    L_SUBJECT = 5,
    L_ISSUER = 6,
    L_SERIAL = 7,
    L_DATE_OF_BIRTH = 8,
    L_QC_COMPLIANT = 9,
    L_QC_RETENTION = 10,
    L_QC_LIMIT = 11,
    L_UNENCODABLE = 12,  // also the CHAINCERT word without the mark
    L_UNENCODABLE_TEXT = 13,
    L_SIGNERCERT_MARKED = 14,
    L_ACCREDIT = 15,
    L_CERTINFO = 16,
    L_CRLINFO = 17,
    L_VERIFICATION_TIME = 18,
    L_REVOCATION_REASON = 19,
    L_REVOCATION_TIME = 20,
    L_THIS_UPDATE = 21,
    L_NEXT_UPDATE = 22,
    L_CHAIN_INCOMPLETE = 23,
    L_CHAIN = 24,
    L_CHAINCERT_MARKED = 25,
    L_ALGORITHM = 27,
    L_DIGEST = 28,
    L_SIGNING_TIME = 29,
    L_SIGNER_TIMESTAMP = 30,
    L_TIMESTAMP_TIME = 31,
    L_TIMESTAMP_INFO = 32,
    L_TIMESTAMP_CERT = 33,
    L_TIMESTAMP_NO_CERT = 34,
    L_SIGNERCERT = 35,
    L_VALID_FROM = 36,
    L_VALID_TO = 37,
    L_SIGNER_NO_CERT = 38,
    L_COUNTERSIGNERS = 39,
    L_COUNTERSIGNER_COUNT = 40,
    L_COUNTERSIGNER = 41,
    L_SIGNERS = 42,
    L_SIGNER_COUNT = 43,
    L_SIGNER = 44,
    L_DECRYPT_INFO = 45,
    L_WARNING_PREFIX = 46,
    L_PKCS7 = 47,
    L_PKCS7_ENCODE = 48,
    L_TIMESTAMP_DOC = 49,
    L_XML_PLAIN = 50,
    L_XML_OTHER = 51,
    L_PDF = 52,
    L_DATA = 53,
    L_CONTENT_INFO = 54,
    L_ADDED_CONTENT = 55,
    L_CONTENT = 56,
    L_LENGTH = 57,
    L_CADES = 58,
    // The present and absent words are read with a 10-byte buffer by WriteCertificateDetails, so
    // anything longer is cut there.
    L_STATEMENT_PRESENT = 101,
    L_STATEMENT_ABSENT = 102,
    L_VALUE_MISSING = 103,
    // A revocation reason r is shown with label L_REASON_BASE + r; for example, reason 1 reads
    // label 201.
    L_REASON_BASE = 200,
    // Also heads the status row of every certificate block, whatever that certificate's status is.
    L_STATUS_ERROR = 300,
    L_STATUS_OTHER = 301,
};

// Buffer size used for a label unless the caller asks for another, as the warning prefix (512) and
// reason labels (64) do.
constexpr int LABEL_SIZE = 256;

std::string Label(int n, int size = LABEL_SIZE)
{
    // The buffer starts zero-filled, so resizing to strlen keeps only the text that GetReportText
    // wrote; a missing key leaves an empty string.
    std::string text(static_cast<size_t>(size), '\0');
    GetReportText(REPORT_SECTION, n, text.data(), size);
    text.resize(strlen(text.c_str()));
    return text;
}

// A text field of the tree as far as it goes: a record from a failed operation need not be
// terminated.
template <size_t N>
std::string_view Field(const char (&field)[N])
{
    // strnlen stops at N, so an unterminated array yields all N bytes and nothing beyond the
    // field.
    return std::string_view(field, strnlen(field, N));
}

// The error code wins whenever it is non-zero; error 0 with warning 5 gives 5, and error 7 with
// warning 5 gives 7.
int CodeOf(int errorCode, int warningCode)
{
    return errorCode != 0 ? errorCode : warningCode;
}

int CheckStatus(const CertCheckResult& check)
{
    return GetResultStatus(check.resultCode, check.warningCode);
}

// A null certificate gives an empty name, which the signer and countersigner labels then show
// after the colon.
std::string SubjectText(const X509* cert)
{
    char name[NAME_SIZE] = "";
    if (cert) X509NameToDN(X509_get_subject_name(cert), name, sizeof name);
    return name;
}

std::string IssuerText(const X509* cert)
{
    char name[NAME_SIZE] = "";
    if (cert) X509NameToDN(X509_get_issuer_name(cert), name, sizeof name);
    return name;
}

// The local-time ctime text, line feed included, as the report has always shown it.
std::string CTimeText(int64_t time)
{
    // The value is round-tripped through time_t, so a time that time_t cannot hold gives
    // INVALID_VALUE instead of a wrong date; ctime_r needs at least 26 bytes, and 64 is enough.
    time_t seconds = static_cast<time_t>(time);
    char text[64];
    if (static_cast<int64_t>(seconds) != time || !ctime_r(&seconds, text)) return INVALID_VALUE;
    return text;
}

// Wraps FormatReportDate with a local 128-byte buffer and returns its text as a string.
std::string ReportDate(int64_t time, bool withUtcTime)
{
    char text[128];
    return FormatReportDate(time, text, sizeof text, withUtcTime);
}

// A node's status row: "code text" for an error, "text(code)" for anything else; a document
// leaves out the row of a clean node, signers and time stamps always have one.
void WriteStatusRow(int status, int code, bool always, std::string& out)
{
    // An error gives "code text", e.g. "12 text", and a warning gives "text(12)". With always
    // false, a non-error node whose code is 0 writes no row at all.
    if (status == RESULT_STATUS_ERROR) {
        AppendXml(out, "<STATUS label=\"%s\">%d %s</STATUS>", Label(L_STATUS_ERROR), code, FormatErrorText(code));
    } else if (code != 0 || always) {
        AppendXml(out, "<STATUS label=\"%s\">%s(%d)</STATUS>", Label(L_STATUS_OTHER), FormatErrorText(code), code);
    }
}

// Without a TSA certificate the element is empty and carries a literal status 1 with the
// no-certificate label.
void WriteTimeStampCert(const CertCheckResult& tsaCheck, std::string& out)
{
    if (tsaCheck.certificate) {
        AppendXml(out, "<TIMESTAMPCERT icon=\"IDICERT\" label=\"%s\" status=\"%d\">", Label(L_TIMESTAMP_CERT),
                  CheckStatus(tsaCheck));
        WriteCertificateBlock(tsaCheck, out);
        out += "</TIMESTAMPCERT>";
    } else {
        AppendXml(out, "<TIMESTAMPCERT icon=\"IDICERT\" label=\"%s\" status=\"1\"></TIMESTAMPCERT>",
                  Label(L_TIMESTAMP_NO_CERT));
    }
}

// Declared ahead because WriteCounterSigners and WriteSignerBody call each other.
void WriteSignerBody(const SignerResult& signer, int level, int counterDepth, std::string& out);

void WriteCounterSigners(const SignerResult& signer, int level, int counterDepth, std::string& out)
{
    // Clamping keeps the loop within MAX_COUNTER_SIGNERS entries and turns a negative count into
    // 0, which writes nothing.
    const int count = std::clamp(signer.counterSignerCount, 0, MAX_COUNTER_SIGNERS);
    if (count == 0) return;
    // Top signers' bodies run at depth 0, so countersigners show down to depth 16; the
    // countersigners of a depth-16 body are left out as a whole.
    if (counterDepth >= MAX_REPORT_COUNTER_DEPTH) {
        WriteLog(LOG_LEVEL_WARNING, 0, "Report: controfirmatari oltre il livello %d non riportati", counterDepth);
        return;
    }
    const int status = GetResultStatus(signer.counterErrorCode, signer.counterWarningCode);
    const int code = CodeOf(signer.counterErrorCode, signer.counterWarningCode);
    AppendXml(out, "<COUNTERSIGNERS icon=\"IDICOUNTERSIGNERS\" label=\"%s :%d %s\" status=\"%d\" level=\"%d\">",
              Label(L_COUNTERSIGNERS), count, FormatErrorText(code), status, level);
    AppendXml(out, "<COUNTERSIGNERNUM label=\"%s\">%d</COUNTERSIGNERNUM>", Label(L_COUNTERSIGNER_COUNT), count);
    for (int i = 0; i < count; ++i) {
        const SignerResult* counter = signer.counterSigners[i];
        // A null slot is skipped but keeps its number, so with slot 1 empty the labels read n.1
        // and n.3, and index 0 and 2.
        if (!counter) continue;
        AppendXml(out,
                  "<COUNTERSIGNER icon=\"IDICOUNTERSIGNER\" label=\"%s n.%d:%s\" status=\"%d\" level=\"%d\" "
                  "index=\"%d\">",
                  Label(L_COUNTERSIGNER), i + 1, SubjectText(counter->certCheck.certificate),
                  GetResultStatus(counter->errorCode, counter->warningCode), level, i);
        // Countersigners stay on the signer's document level; only counterDepth grows.
        WriteSignerBody(*counter, level, counterDepth + 1, out);
        out += "</COUNTERSIGNER>";
    }
    out += "</COUNTERSIGNERS>";
}

void WriteSignerBody(const SignerResult& signer, int level, int counterDepth, std::string& out)
{
    // Signers always get a status row (always true), even when both codes are 0.
    WriteStatusRow(GetResultStatus(signer.errorCode, signer.warningCode), CodeOf(signer.errorCode, signer.warningCode),
                   true, out);
    AppendXml(out, "<ENVTYPE label=\"Modal.\">%s</ENVTYPE>", Label(signer.cadesLevel > 0 ? L_CADES : L_PKCS7));

    // A non-empty detailText is a ready fragment appended unescaped, and it replaces the
    // algorithm, digest and info rows.
    if (!Field(signer.detailText).empty()) {
        out += Field(signer.detailText);
    } else {
        AppendXml(out, "<ALGOR label=\"%s\">%s</ALGOR>", Label(L_ALGORITHM), Field(signer.digestAlgorithm));
        AppendXml(out, "<DIGEST label=\"%s\">%s</DIGEST>", Label(L_DIGEST), Field(signer.digest));
        AppendXml(out, "<INFO label=\"Info\">%s</INFO>", Field(signer.info));
    }

    // Only a positive signing time is shown; 0 or less counts as absent.
    if (signer.signingTime > 0) {
        AppendXml(out, "<SIGNINGTIME label=\"%s\">%s</SIGNINGTIME>", Label(L_SIGNING_TIME),
                  ReportDate(signer.signingTime, true));
    }

    // The token's status combines the time-stamp code with the TSA check's warning code, so a
    // clean token with a warned TSA certificate shows that warning.
    if (signer.timeStampTime != 0) {
        const int status = GetResultStatus(signer.timeStampCode, signer.tsaCheck.warningCode);
        AppendXml(out, "<TSTTOKEN icon=\"IDITSTAMP\" label=\"%s\" status=\"%d\">", Label(L_SIGNER_TIMESTAMP), status);
        WriteStatusRow(status, CodeOf(signer.timeStampCode, signer.tsaCheck.warningCode), true, out);
        AppendXml(out, "<TIMESTAMPTIME label=\"%s\">%s</TIMESTAMPTIME>", Label(L_TIMESTAMP_TIME),
                  ReportDate(signer.timeStampTime, true));
        AppendXml(out, "<TIMESTAMPINFO label=\"%s\">%s</TIMESTAMPINFO>", Label(L_TIMESTAMP_INFO), Field(signer.info));
        WriteTimeStampCert(signer.tsaCheck, out);
        out += "</TSTTOKEN>";
    }

    // Validity dates are written without the UTCTime part, and the label word depends on whether
    // the certificate carries the verification mark.
    if (X509* cert = signer.certCheck.certificate) {
        const int64_t notBefore = Asn1TimeToTime(X509_get0_notBefore(cert));
        const int64_t notAfter = Asn1TimeToTime(X509_get0_notAfter(cert));
        AppendXml(out, "<SIGNERCERT icon=\"IDICERT\" label=\"%s %s %s %s %s\"  status=\"%d\">",
                  Label(HasVerificationMark(cert) ? L_SIGNERCERT_MARKED : L_SIGNERCERT), Label(L_VALID_FROM),
                  ReportDate(notBefore, false), Label(L_VALID_TO), ReportDate(notAfter, false),
                  CheckStatus(signer.certCheck));
        WriteCertificateBlock(signer.certCheck, out);
        out += "</SIGNERCERT>";
    } else {
        AppendXml(out, "<SIGNERCERT icon=\"IDICERT\" label=\"%s\"  status=\"1\"></SIGNERCERT>",
                  Label(L_SIGNER_NO_CERT));
    }

    // Countersigners come last, inside the caller's SIGNER or COUNTERSIGNER element.
    WriteCounterSigners(signer, level, counterDepth, out);
}

// The element name and icon written for a document kind; WriteDocument closes with the same
// element name.
struct DocumentTag {
    const char* element;
    const char* icon;
};

DocumentTag TagOf(int kind)
{
    switch (kind) {
        case RESULT_DOC_SIGNED: return {"PKCS7SIGNATURE", "IDIP7SIGN"};
        case RESULT_DOC_ENVELOPED: return {"PKCS7ENCODE", "IDIP7CRYPT"};
        case RESULT_DOC_TIMESTAMP: return {"TSTTOKEN", "IDITSTAMP"};
        case RESULT_DOC_XMLSIGNATURE: return {"XMLSIGNATURE", "IDIXMLDOC"};
        case RESULT_DOC_PDFSIGNATURE: return {"PDFSIGNATURE", "IDIP7SIGN"};
        // Any kind not listed, including unknown ones, is written as plain data.
        default: return {"PKCS7DATA", "IDIP7DATA"};
    }
}

std::string DocumentLabel(const ResultDocument& doc)
{
    switch (doc.kind) {
        case RESULT_DOC_SIGNED: return Label(doc.cadesLevel > 0 ? L_CADES : L_PKCS7);
        case RESULT_DOC_ENVELOPED: return Label(L_PKCS7_ENCODE);
        case RESULT_DOC_TIMESTAMP: return Label(L_TIMESTAMP_DOC);
        case RESULT_DOC_XMLSIGNATURE:
            // xmlKind 0 gets the plain label, 1 and 2 share the other label, and any other value
            // leaves the label empty.
            if (doc.xmlKind == 0) return Label(L_XML_PLAIN);
            if (doc.xmlKind == 1 || doc.xmlKind == 2) return Label(L_XML_OTHER);
            return "";  // the engine named a kind that has no label
        case RESULT_DOC_PDFSIGNATURE: return Label(L_PDF);
        default: return Label(L_DATA);
    }
}

void WriteChain(const CertCheckResult& check, std::string& out)
{
    const int count = sk_X509_num(check.chain);
    // A chain with fewer than two entries is written as an empty element with error status and the
    // chain-incomplete label.
    if (count < 2) {
        AppendXml(out, "<CERTCHAIN icon=\"IDICHAIN\" label=\"%s\" status=\"%d\" >", Label(L_CHAIN_INCOMPLETE),
                  RESULT_STATUS_ERROR);
        out += "</CERTCHAIN>";
        return;
    }
    const int status = CheckStatus(check);
    AppendXml(out, "<CERTCHAIN icon=\"IDICHAIN\" label=\"%s\" status=\"%d\" >", Label(L_CHAIN), status);
    // Each certificate's element holds the next one, so a chain is as deep in the XML as it is
    // long; an engine's chain beyond any real length is cut rather than nested without end.
    const int last = std::min(count - 1, MAX_REPORT_CHAIN_LENGTH);
    // For example, 40 entries give last = min(39, 32) = 32, so entries 1 to 32 are written and the
    // cut is logged.
    if (last < count - 1) WriteLog(LOG_LEVEL_WARNING, 0, "Report: catena di %d certificati ridotta", count);
    // Counts only the elements really opened, so the closing loop matches even when null entries
    // are skipped.
    int open = 0;
    // The loop starts at 1, so entry 0 never gets a CHAINCERT element here.
    for (int i = 1; i <= last; ++i) {
        X509* cert = sk_X509_value(check.chain, i);
        if (!cert) continue;
        EVP_PKEY* key = X509_get0_pubkey(cert);
        // "CA" when the certificate's signature verifies under its own public key; a failed check
        // or a missing key gives "CrossCA".
        const char* kind = key && X509_verify(cert, key) == 1 ? "CA" : "CrossCA";
        AppendXml(out, "<CHAINCERT icon=\"IDICERT\" label=\"%s %s %s\" status=\"%d\" >",
                  Label(HasVerificationMark(cert) ? L_CHAINCERT_MARKED : L_UNENCODABLE), kind, SubjectText(cert),
                  status);
        // The CACERT details go inside the still-open CHAINCERT, so the next certificate nests one
        // level deeper.
        WriteCertificateDetails(cert, out, "CACERT");
        ++open;
    }
    // Every open element has the same name, so closing open times is enough to restore the
    // nesting.
    for (int i = 0; i < open; ++i) out += "</CHAINCERT>";
    out += "</CERTCHAIN>";
}

void WriteDocument(const ResultDocument& doc, int level, std::string& out)
{
    const int status = GetResultStatus(doc.errorCode, doc.warningCode);
    const int code = CodeOf(doc.errorCode, doc.warningCode);
    std::string warning;
    // Only warning status adds a suffix: the prefix label, read with a 512-byte buffer, followed
    // by the warning's text.
    if (status == RESULT_STATUS_WARNING) warning = Label(L_WARNING_PREFIX, 512) + FormatErrorText(code);

    const DocumentTag tag = TagOf(doc.kind);
    // XML signatures use their own label form, with the content info and "(XMLDSIG)" before the
    // warning.
    if (doc.kind == RESULT_DOC_XMLSIGNATURE) {
        AppendXml(out, "<XMLSIGNATURE icon=\"IDIXMLDOC\" label=\"%s:%s (XMLDSIG)- %s\" status=\"%d\" level=\"%d\">",
                  DocumentLabel(doc), Field(doc.contentInfo), warning, status, level);
    } else {
        AppendXml(out, "<%s icon=\"%s\" label=\"%s %s\" status=\"%d\" level=\"%d\">", tag.element, tag.icon,
                  DocumentLabel(doc), warning, status, level);
    }

    // Documents pass always=false, so a clean document with code 0 has no status row.
    WriteStatusRow(status, code, false, out);

    if (!Field(doc.contentInfo).empty()) {
        AppendXml(out, "<CONTENTINFO label=\"%s\">%s</CONTENTINFO>", Label(L_CONTENT_INFO), Field(doc.contentInfo));
    }

    // With the limit of 16, a document at level 15 writes neither nested nor added content, and
    // the loss is logged once for that document.
    const bool deeper = level + 1 < MAX_REPORT_DOCUMENT_DEPTH;
    if ((doc.nested || AddedContentCount(doc) > 0) && !deeper)
        WriteLog(LOG_LEVEL_WARNING, 0, "Report: contenuti oltre il livello %d non riportati", level);
    // When an XML signature has added content, only the added documents are written; its nested
    // document is then not shown.
    if (doc.kind == RESULT_DOC_XMLSIGNATURE && AddedContentCount(doc) > 0) {
        if (deeper) {
            AppendXml(out, "<ADDEDCONTENT icon=\"IDIXSLLIST\" label=\"%s\" status=\"%d\">", Label(L_ADDED_CONTENT),
                      status);
            // A fixed row with code 0 and empty text, whatever the added content's status.
            AppendXml(out, "<STATUS label=\"%s\">%d %s</STATUS>", Label(L_STATUS_ERROR), 0, "");
            for (int i = 0; i < AddedContentCount(doc); ++i) {
                // Null added entries are skipped; each of the others is written one level deeper.
                if (const ResultDocument* added = AddedContentAt(doc, i)) WriteDocument(*added, level + 1, out);
            }
            out += "</ADDEDCONTENT>";
        }
    } else if (doc.nested && deeper) {
        // The CONTENT wrapper takes its status from the nested document's own codes, not from the
        // parent's.
        AppendXml(out, "<CONTENT icon=\"IDICONTENT\" label=\"%s\" status=\"%d\">", Label(L_CONTENT),
                  GetResultStatus(doc.nested->errorCode, doc.nested->warningCode));
        WriteDocument(*doc.nested, level + 1, out);
        out += "</CONTENT>";
    }

    // Length appears only when positive.
    if (doc.contentLength > 0)
        AppendXml(out, "<LENGTH label=\"%s\">%ld</LENGTH>", Label(L_LENGTH), long{doc.contentLength});

    // The kind's own body comes after the content; signed kinds write SIGNERS only when there is
    // at least one signer.
    switch (doc.kind) {
        case RESULT_DOC_SIGNED:
        case RESULT_DOC_XMLSIGNATURE:
        case RESULT_DOC_PDFSIGNATURE:
            if (doc.signers.count > 0) WriteSignersReport(doc.signers, level, out);
            break;
        case RESULT_DOC_ENVELOPED: WriteDecryptInfo(doc.decrypt, out); break;
        case RESULT_DOC_TIMESTAMP: WriteTimeStampReport(doc.timeStamp, out); break;
        default: break;
    }

    // Closes with the element name of the document's kind, which for XML signatures matches the
    // literal opened above.
    AppendXml(out, "</%s>", tag.element);
}

}  // namespace

void WriteDocumentReport(const ResultDocument& doc, int level, std::string& out)
{
    WriteDocument(doc, level, out);
}

void WriteSignersReport(const SignersResult& signers, int level, std::string& out)
{
    // Clamped like the countersigners: a negative count gives 0, and no more than MAX_SIGNERS
    // entries are read.
    const int count = std::clamp(signers.count, 0, MAX_SIGNERS);
    const int status = GetResultStatus(signers.errorCode, signers.warningCode);
    const int code = CodeOf(signers.errorCode, signers.warningCode);
    AppendXml(out, "<SIGNERS icon=\"IDISIGNERS\" label=\"%s :%d %s\" status=\"%d\" level=\"%d\">", Label(L_SIGNERS),
              count, FormatErrorText(code), status, level);
    AppendXml(out, "<SIGNERNUM label=\"%s\">%d</SIGNERNUM>", Label(L_SIGNER_COUNT), count);
    for (int i = 0; i < count; ++i) {
        const SignerResult& signer = signers.signer[i];
        AppendXml(out, "<SIGNER icon=\"IDISIGNER\" label=\"%s n.%d:%s\" status=\"%d\" level=\"%d\" index=\"%d\">",
                  Label(L_SIGNER), i + 1, SubjectText(signer.certCheck.certificate),
                  GetResultStatus(signer.errorCode, signer.warningCode), level, i);
        // Each SIGNER's label and status are written here; its body starts at countersigner depth
        // 0.
        WriteSignerReport(signer, level, i, out);
        out += "</SIGNER>";
    }
    out += "</SIGNERS>";
}

void WriteSignerReport(const SignerResult& signer, int level, int index, std::string& out)
{
    WriteSignerBody(signer, level, 0, out);
}

void WriteCertificateReport(const CertCheckResult& check, std::string& out)
{
    AppendXml(out, "<CERTIFICATE icon=\"IDICERT\" label=\"%s\" status=\"%d\">", Label(L_CERTIFICATE),
              CheckStatus(check));
    WriteCertificateBlock(check, out);
    out += "</CERTIFICATE>";
}

void WriteCertificateBlock(const CertCheckResult& check, std::string& out)
{
    // The row always uses the error form ("code text") and shows only resultCode, without the
    // warning code.
    AppendXml(out, "<STATUS label=\"%s\">%d %s</STATUS>", Label(L_STATUS_ERROR), check.resultCode,
              FormatErrorText(check.resultCode));
    if (check.certificate) {
        WriteCertificateDetails(check.certificate, out, "SIGNERCERTIFICATE");
        // The qualified bit is tested first, so it decides when both tested bits are set; neither
        // bit gives the not-accredited label.
        int accreditation = L_NOT_ACCREDITED;
        if (check.accreditation & ACCREDITATION_QUALIFIED)
            accreditation = L_ACCREDITED;
        else if (check.accreditation & 4)
            accreditation = L_ACCREDITED_OTHER;
        AppendXml(out, "<ACCREDIT label=\"%s\">%s</ACCREDIT>", Label(L_ACCREDIT), Label(accreditation));
        AppendXml(out, "<CERTINFO label=\"%s\">%s</CERTINFO>", Label(L_CERTINFO), Field(check.checkText));
        AppendXml(out, "<CRLINFO label=\"%s\">%s</CRLINFO>", Label(L_CRLINFO), Field(check.revocationText));
        // This time and the revocation times use the local ctime form with its line feed, not the
        // report date form.
        if (check.verificationTime != 0) {
            AppendXml(out, "<REVSTATUS label=\"%s\">%s</REVSTATUS>", Label(L_VERIFICATION_TIME),
                      CTimeText(check.verificationTime));
        }
        // Revocation rows need both a reason of 0 or more and a non-zero time; reason labels are
        // read with a 64-byte buffer.
        if (check.revocationReason > -1 && check.revocationTime != 0) {
            AppendXml(out, "<REVSTATUS label=\"%s\">%d:%s</REVSTATUS>", Label(L_REVOCATION_REASON),
                      check.revocationReason, Label(L_REASON_BASE + check.revocationReason, 64));
            AppendXml(out, "<REVSTATUS label=\"%s\">%s</REVSTATUS>", Label(L_REVOCATION_TIME),
                      CTimeText(check.revocationTime));
        }
        // nextUpdate is written whenever thisUpdate is set, even when nextUpdate itself is 0.
        if (check.thisUpdate != 0) {
            AppendXml(out, "<REVSTATUS label=\"%s\">%s</REVSTATUS>", Label(L_THIS_UPDATE), CTimeText(check.thisUpdate));
            AppendXml(out, "<REVSTATUS label=\"%s\">%s</REVSTATUS>", Label(L_NEXT_UPDATE), CTimeText(check.nextUpdate));
        }
    }
    // The chain element appears only when a chain stack exists; an empty stack still gets the
    // incomplete-chain element.
    if (check.chain) WriteChain(check, out);
}

void WriteCertificateDetails(X509* cert, std::string& out, const char* name)
{
    // With a null certificate or element name nothing is written, not even the enclosing element.
    if (!cert || !name) return;
    AppendXml(out, "<SUBJECT label=\"%s\">%s</SUBJECT>", Label(L_SUBJECT), SubjectText(cert));
    AppendXml(out, "<ISSUER label=\"%s\">%s</ISSUER>", Label(L_ISSUER), IssuerText(cert));

    // The whole serial: real certificates carry 64 to 160 bits, which a 32-bit number would
    // show as -1 for almost every one of them.
    std::string serial = SerialNumberText(X509_get0_serialNumber(cert));
    // An empty serial text shows as -1.
    if (serial.empty()) serial = "-1";
    AppendXml(out, "<SERIALNUM label=\"%s\">%s</SERIALNUM>", Label(L_SERIAL), serial);

    // Appends the policy elements as ready fragments, without escaping.
    WriteCertificatePolicies(out, cert);

    const QcInfo qc = ReadQcInfo(cert);
    if (!Field(qc.dateOfBirth).empty()) {
        AppendXml(out, "<DATEOFBIRTH label=\"%s\">%s</DATEOFBIRTH>", Label(L_DATE_OF_BIRTH), Field(qc.dateOfBirth));
    }
    if (qc.qcPresent) {
        const std::string present = Label(L_STATEMENT_PRESENT, 10);
        const std::string absent = Label(L_STATEMENT_ABSENT, 10);
        AppendXml(out, "<QC_COMPLIANT label=\"%s\">%s</QC_COMPLIANT>", Label(L_QC_COMPLIANT),
                  qc.compliance ? present : absent);
        AppendXml(out, "<QC_SSCD label=\"QCSSCD\">%s</QC_SSCD>", qc.sscd ? present : absent);
        // A retention of 0 or less shows the value-missing label instead of a number.
        if (qc.retentionYears > 0) {
            AppendXml(out, "<QC_RETENTION label=\"%s\">%d</QC_RETENTION>", Label(L_QC_RETENTION), qc.retentionYears);
        } else {
            AppendXml(out, "<QC_RETENTION label=\"%s\">%s</QC_RETENTION>", Label(L_QC_RETENTION),
                      Label(L_VALUE_MISSING));
        }
        if (qc.limitAmount > 0) {
            // Three columns, a shorter code right-aligned; cut before escaping so no entity is split.
            std::string currency(Field(qc.currency).substr(0, 3));
            // Pads on the left to three columns: "EU" becomes " EU", and "EURO" was already cut to
            // "EUR", so 1000 in EUR gives "EUR.1000".
            currency.insert(0, 3 - currency.size(), ' ');
            AppendXml(out, "<QC_LIMITVALUE label=\"%s\">%s.%.20g</QC_LIMITVALUE>", Label(L_QC_LIMIT), currency,
                      qc.limitAmount);
        } else {
            AppendXml(out, "<QC_LIMITVALUE label=\"%s\">%s</QC_LIMITVALUE>", Label(L_QC_LIMIT),
                      Label(L_VALUE_MISSING));
        }
    }

    std::string base64;
    // A failed DER or base64 encoding writes the element with the unencodable label and text in
    // place of the certificate.
    if (CertToBase64(cert, base64) > 0) {
        AppendXml(out, "<%s label=\"Cert.\">%s</%s>", name, base64, name);
    } else {
        AppendXml(out, "<%s label=\"%s\">%s</%s>", name, Label(L_UNENCODABLE), Label(L_UNENCODABLE_TEXT), name);
    }
}

void WriteDecryptInfo(const DecryptResult& decrypt, std::string& out)
{
    if (!Field(decrypt.info).empty())
        AppendXml(out, "<DECRYPTINFO label=\"%s\">%s</DECRYPTINFO>", Label(L_DECRYPT_INFO), Field(decrypt.info));
}

void WriteTimeStampReport(const TimeStampResult& timeStamp, std::string& out)
{
    if (timeStamp.time > 0) {
        AppendXml(out, "<TIMESTAMPTIME label=\"%s\">%s</TIMESTAMPTIME>", Label(L_TIMESTAMP_TIME),
                  ReportDate(timeStamp.time, true));
    }
    // The token info is a ready fragment and goes in unescaped.
    out += Field(timeStamp.info);
    WriteTimeStampCert(timeStamp.tsaCheck, out);
}

void WriteRecipientsReport(int recipientCount, bool encryptionFailed, bool checkFailed,
                           const std::string& certificateElements, std::string& out)
{
    int status = RESULT_STATUS_OK;
    const char* note = "";
    // An encryption failure outranks a failed recipient check; neither gives status OK with no
    // note.
    if (encryptionFailed) {
        status = RESULT_STATUS_ERROR;
        note = "Errore durante la cifra";
    } else if (checkFailed) {
        status = RESULT_STATUS_WARNING;
        note = "Attenzione! Cifra eseguita ma errori nella verifica dei certificati";
    }
    AppendXml(out, "<RECIPIENTS icon=\"IDISIGNERS\" label=\"Destinatari :%d %s\" status=\"%d\">", recipientCount, note,
              status);
    out += certificateElements;
    out += "</RECIPIENTS>";
}

void WriteRecipientsNotFoundReport(const std::string& names, std::string& out)
{
    AppendXml(out, "<RECIPIENTS icon=\"IDISIGNERS\" label=\"Destinatari :0 Destinatario non trovato: %s\" status=\"%d\">",
              names, RESULT_STATUS_ERROR);
    out += "</RECIPIENTS>";
}

void WritePdfSignatureReport(const char* engineLabel, int result, std::string& out)
{
    // Any non-zero result gives error status, and the level is always 0.
    AppendXml(out,
              "<PDFSIGNATURE icon=\"IDIP7SIGN\" label=\"Firma Documento PDF: %s\" status=\"%d\" "
              "level=\"%d\"></PDFSIGNATURE>",
              engineLabel, result != 0 ? RESULT_STATUS_ERROR : RESULT_STATUS_OK, 0);
}

void WriteTopDocumentReport(const ResultDocument& doc, std::string& out)
{
    WriteLog(LOG_LEVEL_DEBUG, 0, "Preparazione XML");
    WriteDocumentReport(doc, 0, out);
    WriteLog(LOG_LEVEL_DEBUG, 0, "Preparazione XML Fine len:%d", static_cast<int>(out.size()));
}

bool HandOverReport(const std::string& report, char** outxml)
{
    // A null outxml wants no copy and still counts as success.
    if (!outxml) return true;
    char* copy = new (std::nothrow) char[report.size() + 1];
    if (!copy) return false;
    // The copy includes the terminating NUL, so the caller gets a C string of report.size()
    // characters.
    memcpy(copy, report.c_str(), report.size() + 1);
    *outxml = copy;
    return true;
}

char* FormatReportDate(int64_t time, char* buf, int size, bool withUtcTime)
{
    if (!buf || size <= 0) return buf;
    buf[0] = '\0';
    // UTCTime covers only 1950 to 2049, so for other times ASN1_UTCTIME_set fails, the text stays
    // empty and the result is INVALID_VALUE.
    ASN1_UTCTIME* utc = ASN1_UTCTIME_set(nullptr, static_cast<time_t>(time));
    const std::string text =
        utc ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(utc)), ASN1_STRING_length(utc)) : "";
    ASN1_UTCTIME_free(utc);

    auto digits = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    // The first ten characters must be digits before digits() reads them in pairs; only the month
    // is range-checked afterwards.
    bool valid = text.size() >= 10 && std::all_of(text.begin(), text.begin() + 10, [](char c) {
                     return std::isdigit(static_cast<unsigned char>(c));
                 });
    if (valid) {
        int year = digits(0);
        // Two-digit years below 50 are 20xx: "49" gives 2049 and "50" gives 1950.
        if (year < 50) year += 100;
        year += 1900;
        const int month = digits(2);
        valid = month >= 1 && month <= 12;
        if (valid) {
            const int day = digits(4), hour = digits(6), minute = digits(8);
            // Seconds are optional in the UTCTime text; without them the output shows 00.
            const bool haveSeconds = text.size() >= 12 && std::isdigit(static_cast<unsigned char>(text[10])) &&
                                     std::isdigit(static_cast<unsigned char>(text[11]));
            const int second = haveSeconds ? digits(10) : 0;
            // The zone shows only when the text ends in Z; the zone string starts with a blank, so
            // the output has two blanks before GMT.
            const char* zone = text.back() == 'Z' ? " GMT" : "";
            if (withUtcTime) {
                const int length = static_cast<int>(text.size());
                // For example, time 0 gives "700101000000Z" and so "01/01/1970 00:00:00  GMT
                // (UTCTime:700101000000Z)".
                snprintf(buf, static_cast<size_t>(size), "%02d/%02d/%04d %02d:%02d:%02d %s (UTCTime:%*.*s)", day,
                         month, year, hour, minute, second, zone, length, length, text.c_str());
            } else {
                snprintf(buf, static_cast<size_t>(size), "%02d/%02d/%04d %02d:%02d:%02d %s ", day, month, year, hour,
                         minute, second, zone);
            }
        }
    }
    // Any step that failed leaves INVALID_VALUE in the buffer.
    if (!valid) snprintf(buf, static_cast<size_t>(size), "%s", INVALID_VALUE);
    return buf;
}

int CertToBase64(X509* cert, std::string& out)
{
    if (!cert) return 0;
    unsigned char* der = nullptr;
    // A failed DER encoding returns 0 and leaves out unchanged.
    const int derLength = i2d_X509(cert, &der);
    if (derLength <= 0) return 0;
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a NUL, so 1000 DER
    // bytes need 1336 + 1.
    std::string text(static_cast<size_t>(4 * ((derLength + 2) / 3)) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, derLength);
    OPENSSL_free(der);
    // The DER buffer is already freed, and a failed encoding appends nothing.
    if (length <= 0) return length;
    text.resize(static_cast<size_t>(length));
    out += text;
    return length;
}

char* GetReportText(const char* section, int n, char* buf, int size)
{
    if (!buf || size <= 0) return buf;
    char key[128];
    // For example, section "XMLMESS" and n 24 give the key "XMLMESS_24"; a null section gives
    // "_24" here but is passed on unchanged.
    snprintf(key, sizeof key, "%s_%d", section ? section : "", n);
    GetLocalisedString(0, section, key, "", buf, size);
    return buf;
}
