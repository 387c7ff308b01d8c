// The VerificationReport: the XML text that every envelope operation hands back beside its result
// code, written from the verification result tree. Element, attribute and icon names and the
// order of attributes (icon, label, status, level, index) are what the report loader of the
// desktop programs reads; they do not change.
//
// Every writer appends to out. Texts from certificates, files, engines and result texts are
// escaped; the ready fragments of other writers (a signer's detailText, a time-stamp token's
// info, the policy elements) go in unchanged.
#pragma once

#include "library/signature/ResultTree.h"

#include <openssl/x509.h>

#include <cstdint>
#include <string>

// Nesting the writers follow at most. Results come from hostile input, and the reader of the
// report parses it with a nesting limit of its own; real envelopes stay far below these.
constexpr int MAX_REPORT_DOCUMENT_DEPTH = 16;   // levels of nested or added documents
constexpr int MAX_REPORT_COUNTER_DEPTH = 16;    // countersigners of countersigners
constexpr int MAX_REPORT_CHAIN_LENGTH = 32;     // certificates of a chain shown

// One document element and everything below it.
void WriteDocumentReport(const ResultDocument& doc, int level, std::string& out);
// The SIGNERS element of a document.
void WriteSignersReport(const SignersResult& signers, int level, std::string& out);
// The body of one SIGNER or COUNTERSIGNER element; the caller writes the element's own tags.
void WriteSignerReport(const SignerResult& signer, int level, int index, std::string& out);
// A CERTIFICATE element.
void WriteCertificateReport(const CertCheckResult& check, std::string& out);
// The content of a certificate node: status, details, revocation data, chain.
void WriteCertificateBlock(const CertCheckResult& check, std::string& out);
// The detail elements of one certificate, ending with the certificate itself in an element of
// the given name ("SIGNERCERTIFICATE" or "CACERT").
void WriteCertificateDetails(X509* cert, std::string& out, const char* name);
void WriteDecryptInfo(const DecryptResult& decrypt, std::string& out);
void WriteTimeStampReport(const TimeStampResult& timeStamp, std::string& out);

// The report of an encryption: the recipients' CERTIFICATE elements (already written, in
// recipient order) inside one RECIPIENTS element whose status tells whether the encryption
// failed (1) or a recipient's check failed (2).
void WriteRecipientsReport(int recipientCount, bool encryptionFailed, bool checkFailed,
                           const std::string& certificateElements, std::string& out);
// The report of an encryption refused because names of its recipient list designate nobody
// with an encryption certificate: those names, "; "-separated, in the RECIPIENTS element's label.
void WriteRecipientsNotFoundReport(const std::string& names, std::string& out);
// The single element that replaces the report of a PDF signature when the engine gave a label.
void WritePdfSignatureReport(const char* engineLabel, int result, std::string& out);

// WriteDocumentReport at level 0, with the log lines around it that tell how long the report is.
void WriteTopDocumentReport(const ResultDocument& doc, std::string& out);

// Gives the caller of an export its copy of the report, released with SafeDeleteCharArray; a
// null outxml wants none. false when the copy could not be allocated.
bool HandOverReport(const std::string& report, char** outxml);

// "dd/mm/yyyy hh:mm:ss  GMT " from the time's UTCTime form, the last blank followed by
// "(UTCTime:yymmddhhmmssZ)" when withUtcTime; "Valore errato" for a time that UTCTime cannot hold
// (before 1950, from 2050).
char* FormatReportDate(int64_t time, char* buf, int size, bool withUtcTime);

// The certificate's DER in base64 on one line; the length of the text, 0 or less on failure.
int CertToBase64(X509* cert, std::string& out);

// Label n of the report: key "<section>_<n>" of that section of the localised-text file, empty
// when missing.
char* GetReportText(const char* section, int n, char* buf, int size);
