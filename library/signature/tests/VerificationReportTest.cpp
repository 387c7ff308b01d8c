/*
 * Checks the XML verification reports written from result records: documents, signers,
 * countersigners, certificate chains, recipients and PDF signatures. It also checks the helpers
 * for dates, Base64, localised text, escaping and handing a report to a caller. Certificates are
 * issued once per suite with fixed seeds, so reports come out identical on every run. They are
 * compared with golden files after xmllint accepts them. A global environment sets local time and
 * the labels file before any test runs; the fixture fills records, and each record owns references
 * to the certificates it holds.
 */
#include "library/signature/VerificationReport.h"

#include "library/signature/VerificationMark.h"
#include "library/signature/XmlWriter.h"
#include "library/signature/tests/TestCertFactory.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Every test of this binary shares one localised-text file (its path is resolved once per
// process): a copy of the labels fixture, which a test may take away for a while. Local time is
// UTC so that the revocation rows read the same everywhere.
class ReportEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before any report is written, so local-time formatting is already UTC when the first
        // test runs.
        setenv("TZ", "UTC", 1);
        tzset();
        labels = folder.path + "/VtrCoreLocRes.cfg";
        // The copy lives in a folder kept for the whole process, so a test can move it away and
        // back without touching the source tree.
        fs::copy_file(fs::path(LUMADEX_SOURCE_DIR) / "library/core/resources/VtrCoreLocRes.cfg", labels);
        setenv("LUMADEX_LOCRES_FILE", labels.c_str(), 1);
    }

    // Static, so tests can reach the labels path through the class; the folder lasts until the
    // process ends.
    static inline TempDir folder;
    static inline std::string labels;
};

// Registered during static initialisation, before main runs the tests; GoogleTest then owns and
// deletes the environment.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new ReportEnvironment);

const fs::path GOLDEN_DIR = fs::path(LUMADEX_SOURCE_DIR) / "library/signature/tests/golden";

// The golden form of a report: a line break between adjacent elements (but not inside an empty
// one), nothing else changed, so that the files can be read and diffed while the comparison
// stays exact.
std::string GoldenForm(const std::string& report)
{
    std::string text;
    std::string lastOpened;
    bool openedLast = false;
    for (size_t i = 0; i < report.size(); ++i) {
        if (report[i] == '<') {
            // openedLast records whether the latest tag opened an element, and lastOpened holds
            // that element's name, read up to the first space or '>'.
            openedLast = i + 1 < report.size() && report[i + 1] != '/';
            if (openedLast) lastOpened = report.substr(i + 1, report.find_first_of(" >", i + 1) - i - 1);
        }
        text += report[i];
        // A break follows each '>' that meets a '<', unless an opening tag is followed at once by
        // its own closing tag. For example, "<A><B></B></A>" becomes "<A>\n<B></B>\n</A>\n".
        if (report[i] == '>' && i + 1 < report.size() && report[i + 1] == '<' &&
            !(openedLast && report.compare(i + 1, lastOpened.size() + 3, "</" + lastOpened + ">") == 0))
            text += '\n';
    }
    // The final newline makes every golden file end with a line break.
    return text + "\n";
}

void ExpectWellFormed(const std::string& report)
{
    TempDir dir;
    const std::string file = dir / "report.xml";
    std::ofstream(file, std::ios::binary) << report;
    // Starts at -1, so unless the tool reports 0 the check fails.
    int status = -1;
    lumadex::testsupport::RunTool({"xmllint", "--noout", file}, &status);
    EXPECT_EQ(status, 0) << "xmllint (package libxml2-utils) rejects the report:\n" << report;
}

// Compares with golden/<name>.xml; LUMADEX_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& report)
{
    // Checked even in update mode, so a malformed report fails the test while it is being written
    // as golden.
    ExpectWellFormed(report);
    const fs::path file = GOLDEN_DIR / (name + ".xml");
    // Only a value starting with '1' rewrites the file; the test then passes without comparing.
    if (const char* update = getenv("LUMADEX_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(file, std::ios::binary) << GoldenForm(report);
        return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file << " missing; run with LUMADEX_UPDATE_GOLDEN=1 to write it";
    std::stringstream expected;
    expected << in.rdbuf();
    // The report is put into golden form and compared byte for byte with the file, which holds
    // that form as written.
    EXPECT_EQ(GoldenForm(report), expected.str()) << file;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    // Each search resumes one character past the last match, so overlaps count: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

constexpr int64_t SIGNED_AT = 1718000000;  // 2024-06-10 06:13:20 UTC

struct DocumentDeleter {
    void operator()(ResultDocument* doc) const { DeleteResultDocument(doc); }
};
using DocumentPtr = std::unique_ptr<ResultDocument, DocumentDeleter>;

class ReportTest : public ::testing::Test {
protected:
    // Each identity lives on the heap for the whole suite. Its subject is country, organisation
    // and common name, in that order.
    static TestIdentity* Issue(const char* organisation, const char* name, const char* serial, uint8_t seed,
                               const TestIdentity* issuer, bool ca = false, const char* notAfter = "340101000000Z")
    {
        return new TestIdentity(MakeTestCert({.subject = {{"C", "IT"}, {"O", organisation}, {"CN", name}},
                                              .serialHex = serial,
                                              .notAfter = notAfter,
                                              .ca = ca},
                                             seed, issuer));
    }

    static void SetUpTestSuite()
    {
        // Issuers must exist first, since each call needs its issuer's certificate and key. The
        // TSA hangs directly from the root, the others from the intermediate, and seeds 11 to 16
        // give six different keys.
        root = Issue("Lumadex Test", "Lumadex Radice di prova", "01", 11, nullptr, true, "491231235959Z");
        intermediate = Issue("Lumadex Test", "Lumadex CA Intermedia", "02", 12, root, true, "441231235959Z");
        signer = Issue("Lumadex Test", "Nicolò Rossi", "03E9", 13, intermediate);
        counter = Issue("Lumadex Test", "Anna Bianchi", "03EA", 14, intermediate);
        tsa = Issue("Lumadex Test", "Lumadex TSA di prova", "03EB", 15, root);
        special = Issue("Rossi & Bianchi <S.p.A.>", "Laura \"Lulù\" D'Amico", "03EC", 16, intermediate);
    }

    static void TearDownTestSuite()
    {
        // Records that took a reference through Ref keep their certificates alive after these
        // identities are deleted.
        for (TestIdentity* identity : {root, intermediate, signer, counter, tsa, special}) delete identity;
    }

    // A check that passed, of a certificate that the record now holds a reference to.
    static void PassedCheck(CertCheckResult& check, const TestIdentity& who)
    {
        // The record holds its own reference, so a record being refilled first frees the earlier
        // certificate, as SubjectWithMarkupCharacters does.
        check.certificate = Ref(who.cert);
        check.verificationTime = SIGNED_AT;
        check.revocationReason = -1;
        // snprintf keeps each text inside its fixed field and terminated.
        snprintf(check.checkText, sizeof check.checkText, "Certificato verificato");
        snprintf(check.revocationText, sizeof check.revocationText, "Verifica CRL non effettuata");
    }

    static void PlainSigner(SignerResult& s, const TestIdentity& who)
    {
        snprintf(s.digestAlgorithm, sizeof s.digestAlgorithm, "SHA256");
        snprintf(s.digest, sizeof s.digest, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
        s.cadesLevel = 2;
        s.signingTime = SIGNED_AT;
        PassedCheck(s.certCheck, who);
    }

    // A signed envelope around plain content, with one signer.
    static DocumentPtr SignedDocument()
    {
        DocumentPtr doc(NewResultDocument());
        doc->kind = RESULT_DOC_SIGNED;
        // The document, its signer set and the signer all carry level 2; nested is an empty inner
        // document.
        doc->cadesLevel = 2;
        doc->contentLength = 1234;
        doc->nested = NewResultDocument();
        doc->signers.count = 1;
        doc->signers.cadesLevel = 2;
        PlainSigner(doc->signers.signer[0], *signer);
        return doc;
    }

    static std::string Report(const ResultDocument& doc)
    {
        std::string out;
        WriteDocumentReport(doc, 0, out);
        return out;
    }

    static inline TestIdentity* root = nullptr;
    static inline TestIdentity* intermediate = nullptr;
    static inline TestIdentity* signer = nullptr;
    static inline TestIdentity* counter = nullptr;
    static inline TestIdentity* tsa = nullptr;
    static inline TestIdentity* special = nullptr;
};

TEST_F(ReportTest, OneSigner)
{
    DocumentPtr doc = SignedDocument();
    ExpectGolden("one_signer", Report(*doc));
}

TEST_F(ReportTest, SignerWithAWarning)
{
    DocumentPtr doc = SignedDocument();
    SignerResult& s = doc->signers.signer[0];
    // The same warning code is set at every level: certificate check, signer, signer set and
    // document. The status must then show the revocation text with the code in brackets.
    s.certCheck.warningCode = 22900;
    snprintf(s.certCheck.revocationText, sizeof s.certCheck.revocationText, "Verifica CRL disabilitata");
    s.warningCode = 22900;
    doc->signers.warningCode = 22900;
    doc->warningCode = 22900;
    const std::string report = Report(*doc);
    ExpectGolden("signer_warning", report);
    EXPECT_NE(report.find("<STATUS label=\"Esito\">Verifica CRL disabilitata(22900)</STATUS>"), std::string::npos);
}

TEST_F(ReportTest, CertificateWithAChainOfThree)
{
    CertCheckResult check{};
    PassedCheck(check, *signer);
    check.accreditation = ACCREDITATION_QUALIFIED;
    // The engine marked the intermediate it verified; the mark is on that object only.
    X509* markedIntermediate = X509_dup(intermediate->cert.get());
    ASSERT_TRUE(SetVerificationMark(markedIntermediate));
    check.chain = ChainOf({signer->cert.get(), markedIntermediate, root->cert.get()});
    // ChainOf took its own reference, so freeing the copy leaves it alive in the chain.
    X509_free(markedIntermediate);
    // Revoked one day after signing, with the CRL valid from an hour before signing to an hour
    // after.
    check.revocationReason = 1;
    check.revocationTime = SIGNED_AT + 86400;
    check.thisUpdate = SIGNED_AT - 3600;
    check.nextUpdate = SIGNED_AT + 3600;
    check.warningCode = 22911;

    std::string report;
    WriteCertificateReport(check, report);
    // The report is already text, so the record can be released before comparing.
    FreeCertCheckResult(&check);
    ExpectGolden("chain_of_three", report);
    // Of the three entries, two are CHAINCERT elements nested one inside the other, and the root
    // closes innermost as CACERT.
    EXPECT_EQ(Count(report, "<CHAINCERT "), 2);
    EXPECT_NE(report.find("</CACERT></CHAINCERT></CHAINCERT></CERTCHAIN>"), std::string::npos);
    EXPECT_NE(report.find("label=\"Certificato verificato CrossCA "), std::string::npos) << "marked intermediate";
    EXPECT_NE(report.find("label=\"Certificato CA "), std::string::npos) << "self-signed root, no mark";
}

TEST_F(ReportTest, Countersigners)
{
    DocumentPtr doc = SignedDocument();
    SignerResult& s = doc->signers.signer[0];
    // Two countersigners: one that passed, and one that failed at level 0. The failed one has its
    // own countersignature, known only by an error code.
    s.counterSignerCount = 2;
    s.counterErrorCode = 20126;
    s.counterSigners[0] = NewSignerResult();
    PlainSigner(*s.counterSigners[0], *counter);
    SignerResult* failed = s.counterSigners[1] = NewSignerResult();
    PlainSigner(*failed, *special);
    failed->cadesLevel = 0;
    failed->certCheck.resultCode = 22010;
    failed->errorCode = 22010;
    // A countersignature of the countersignature, without its certificate.
    failed->counterSignerCount = 1;
    failed->counterSigners[0] = NewSignerResult();
    failed->counterSigners[0]->errorCode = 20113;
    ExpectGolden("countersigners", Report(*doc));
}

TEST_F(ReportTest, SignerWithTimeStamp)
{
    DocumentPtr doc = SignedDocument();
    SignerResult& s = doc->signers.signer[0];
    s.timeStampTime = SIGNED_AT + 60;
    snprintf(s.info, sizeof s.info, "Marca temporale n. 42 di \"Lumadex TSA\"");
    // The TSA check gets its own certificate reference and is verified 60 seconds after signing,
    // like the time stamp.
    PassedCheck(s.tsaCheck, *tsa);
    s.tsaCheck.verificationTime = SIGNED_AT + 60;
    ExpectGolden("signer_timestamp", Report(*doc));
}

TEST_F(ReportTest, TimeStampTokenDocument)
{
    DocumentPtr doc(NewResultDocument());
    doc->kind = RESULT_DOC_TIMESTAMP;
    doc->contentLength = 512;
    doc->errorCode = 20119;
    doc->timeStamp.resultCode = 20119;
    doc->timeStamp.time = SIGNED_AT;
    snprintf(doc->timeStamp.info, sizeof doc->timeStamp.info, "<TSPOLICY label=\"Policy\">1.2.3.4</TSPOLICY>");
    const std::string report = Report(*doc);
    ExpectGolden("timestamp_document", report);
    EXPECT_NE(report.find("<TSPOLICY label=\"Policy\">1.2.3.4</TSPOLICY>"), std::string::npos) << "ready XML unchanged";
}

TEST_F(ReportTest, SubjectWithMarkupCharacters)
{
    DocumentPtr doc = SignedDocument();
    SignerResult& s = doc->signers.signer[0];
    // The signer's earlier reference is released before PassedCheck puts the other certificate in.
    FreeCertCheckResult(&s.certCheck);
    PassedCheck(s.certCheck, *special);
    snprintf(s.certCheck.checkText, sizeof s.certCheck.checkText, "Verificato da \"Motore <X509>\" & soci");
    snprintf(s.info, sizeof s.info, "Nota: a<b & c>d 'e'");
    const std::string report = Report(*doc);
    ExpectGolden("special_subject", report);
    // No bare "& " and no "<b" may remain, so the note "a<b & c>d" must come out escaped.
    EXPECT_EQ(report.find("& "), std::string::npos);
    EXPECT_EQ(report.find("<b"), std::string::npos);
    EXPECT_NE(report.find("Rossi &amp; Bianchi \\&lt;S.p.A.\\&gt;"), std::string::npos);
}

TEST_F(ReportTest, QualifiedCertificateDetails)
{
    // QcCompliance, QcSSCD, retention 10 years, limit 10000 EUR; one policy with a CPS.
    const char* qcStatements =
        "DER:3039"
        "3008060604008E460101"
        "3008060604008E460104"
        "300B060604008E46010302010A"
        "3016060604008E460102300C130345555202022710020100";
    // A 128-bit serial, a policy section that the config text defines and @policy names, and a
    // qcStatements value given as DER.
    TestIdentity qualified = MakeTestCert({.subject = {{"C", "IT"}, {"CN", "Anna Bianchi"}},
                                           .serialHex = "0123456789ABCDEF0123456789ABCDEF",
                                           .extensions = {{"certificatePolicies", "@policy"},
                                                          {"qcStatements", qcStatements}},
                                           .config = "[policy]\n"
                                                     "policyIdentifier = 1.3.6.1.4.1.99999.1.1\n"
                                                     "CPS.1 = http://ca.example.it/cps?a=1&b=2\n"},
                                          17, intermediate);
    CertCheckResult check{};
    PassedCheck(check, qualified);
    check.accreditation = ACCREDITATION_QUALIFIED;
    std::string report;
    WriteCertificateReport(check, report);
    FreeCertCheckResult(&check);
    ExpectGolden("qualified_certificate", report);
    EXPECT_NE(report.find("<QC_LIMITVALUE label=\"Valore limite\">EUR.10000</QC_LIMITVALUE>"), std::string::npos);
    // The whole serial, not what fits in 32 bits.
    EXPECT_NE(report.find(">1512366075204170929049582354406559215</SERIALNUM>"), std::string::npos);

    // A code of two letters keeps the three columns.
    TestIdentity shortCode = MakeTestCert({.subject = {{"C", "IT"}, {"CN", "Anna Bianchi"}},
                                           .extensions = {{"qcStatements",
                                                           "DER:3038"
                                                           "3008060604008E460101"
                                                           "3008060604008E460104"
                                                           "300B060604008E46010302010A"
                                                           "3015060604008E460102300B1302555302022710020100"}}},
                                          18, intermediate);
    CertCheckResult shortCheck{};
    PassedCheck(shortCheck, shortCode);
    report.clear();
    WriteCertificateReport(shortCheck, report);
    FreeCertCheckResult(&shortCheck);
    EXPECT_NE(report.find("<QC_LIMITVALUE label=\"Valore limite\"> US.10000</QC_LIMITVALUE>"), std::string::npos)
        << report;
}

TEST_F(ReportTest, XmlSignatureWritesEachAddedDocumentOnce)
{
    DocumentPtr doc(NewResultDocument());
    doc->kind = RESULT_DOC_XMLSIGNATURE;
    snprintf(doc->contentInfo, sizeof doc->contentInfo, "fattura.xml");
    // Two added documents, each with one signer whose detailText is already markup;
    // AppendAddedContent must accept both.
    for (int i = 0; i < 2; ++i) {
        ResultDocument* added = NewResultDocument();
        added->kind = RESULT_DOC_XMLSIGNATURE;
        added->xmlKind = 1;
        snprintf(added->contentInfo, sizeof added->contentInfo, "riferimento-%d.xml", i + 1);
        added->signers.count = 1;
        SignerResult& s = added->signers.signer[0];
        PassedCheck(s.certCheck, *signer);
        snprintf(s.detailText, sizeof s.detailText, "<XMLREF label=\"Riferimento\">#doc%d</XMLREF>", i + 1);
        ASSERT_TRUE(AppendAddedContent(doc.get(), added));
    }
    // Nested content is not shown beside added documents.
    doc->nested = NewResultDocument();
    const std::string report = Report(*doc);
    ExpectGolden("xml_signature", report);
    // The main document plus its two added ones.
    EXPECT_EQ(Count(report, "<XMLSIGNATURE "), 3);
    EXPECT_EQ(Count(report, "level=\"1\""), 6) << "two documents, their SIGNERS and SIGNER";
    EXPECT_EQ(Count(report, "<CONTENT "), 0);
    EXPECT_EQ(Count(report, "<ALGOR"), 0) << "the engine's detail replaces algorithm, digest and info";
}

TEST_F(ReportTest, DocumentKindsOpenAndCloseTheirElement)
{
    struct Case {
        int kind;
        const char* open;
        const char* close;
    } cases[] = {
        {RESULT_DOC_DATA, "<PKCS7DATA icon=\"IDIP7DATA\" label=\"Dati \" status=\"0\" level=\"0\">", "</PKCS7DATA>"},
        {RESULT_DOC_ENVELOPED, "<PKCS7ENCODE icon=\"IDIP7CRYPT\" label=\"Busta cifrata \" status=\"0\" level=\"0\">",
         "<DECRYPTINFO label=\"Decifratura\">chiave di sessione</DECRYPTINFO></PKCS7ENCODE>"},
        {RESULT_DOC_PDFSIGNATURE, "<PDFSIGNATURE icon=\"IDIP7SIGN\" label=\"Documento PDF \"", "</PDFSIGNATURE>"},
        {77, "<PKCS7DATA icon=\"IDIP7DATA\"", "</PKCS7DATA>"},
    };
    for (const Case& c : cases) {
        DocumentPtr doc(NewResultDocument());
        doc->kind = c.kind;
        // Decrypt info is set for every kind; only the enveloped case expects it, in DECRYPTINFO
        // just before the close.
        snprintf(doc->decrypt.info, sizeof doc->decrypt.info, "chiave di sessione");
        const std::string report = Report(*doc);
        // rfind from position 0 only matches at the start, so this is a starts-with test.
        EXPECT_EQ(report.rfind(c.open, 0), 0u) << report;
        EXPECT_TRUE(report.ends_with(c.close)) << report;
        ExpectWellFormed(report);
    }
}

TEST_F(ReportTest, RecipientsAndPdfSignatureElements)
{
    CertCheckResult check{};
    PassedCheck(check, *special);
    check.resultCode = 20127;
    std::string certificates;
    WriteCertificateReport(check, certificates);
    FreeCertCheckResult(&check);

    std::string report;
    WriteRecipientsReport(1, false, true, certificates, report);
    EXPECT_EQ(report.rfind("<RECIPIENTS icon=\"IDISIGNERS\" label=\"Destinatari :1 Attenzione! Cifra eseguita ma "
                           "errori nella verifica dei certificati\" status=\"2\"><CERTIFICATE ",
                           0),
              0u);
    ExpectWellFormed(report);
    report.clear();
    // With empty certificate text, the RECIPIENTS element is written with nothing inside.
    WriteRecipientsReport(2, true, true, "", report);
    EXPECT_EQ(report, "<RECIPIENTS icon=\"IDISIGNERS\" label=\"Destinatari :2 Errore durante la cifra\" "
                      "status=\"1\"></RECIPIENTS>");

    report.clear();
    // The name passed in is escaped inside the label.
    WritePdfSignatureReport("Firma <1> & co", 0, report);
    EXPECT_EQ(report, "<PDFSIGNATURE icon=\"IDIP7SIGN\" label=\"Firma Documento PDF: Firma &lt;1&gt; &amp; co\" "
                      "status=\"0\" level=\"0\"></PDFSIGNATURE>");
}

TEST_F(ReportTest, WithoutTheLabelFileLabelsAreEmptyAndTheReportComplete)
{
    DocumentPtr doc = SignedDocument();
    const std::string labelled = Report(*doc);
    // The labels file is moved aside and put back before any assertion, so a failure cannot leave
    // later tests without it.
    const std::string aside = ReportEnvironment::labels + ".aside";
    fs::rename(ReportEnvironment::labels, aside);
    const std::string bare = Report(*doc);
    fs::rename(aside, ReportEnvironment::labels);

    ExpectWellFormed(bare);
    // Labels come out empty while the separators and counts stay, as in " :1 ".
    EXPECT_NE(bare.find("<SIGNERS icon=\"IDISIGNERS\" label=\" :1 \" status=\"0\" level=\"0\">"), std::string::npos);
    EXPECT_NE(bare.find("<SUBJECT label=\"\">"), std::string::npos);
    // Counting '<' compares the element structure of the two reports.
    EXPECT_EQ(Count(bare, "<"), Count(labelled, "<")) << "the same elements, only the labels differ";
}

TEST_F(ReportTest, NestingIsBoundedAndStaysWellFormed)
{
    // Countersigners of countersigners, far deeper than any envelope.
    DocumentPtr doc = SignedDocument();
    SignerResult* at = &doc->signers.signer[0];
    // Forty levels of countersigners and of documents; the counts below must equal the report
    // limits, not the depth built here.
    for (int depth = 0; depth < 40; ++depth) {
        at->counterSignerCount = 1;
        at->counterSigners[0] = NewSignerResult();
        at = at->counterSigners[0];
    }
    // Nested documents as deep.
    ResultDocument* level = doc.get();
    for (int depth = 0; depth < 40; ++depth) {
        if (!level->nested) level->nested = NewResultDocument();
        level = level->nested;
    }
    // And a chain of a hundred certificates.
    SignerResult& s = doc->signers.signer[0];
    s.certCheck.chain = sk_X509_new_null();
    for (int i = 0; i < 100; ++i) {
        // Every entry is the same intermediate, each with its own reference, so the stack can be
        // freed entry by entry.
        X509_up_ref(intermediate->cert.get());
        sk_X509_push(s.certCheck.chain, intermediate->cert.get());
    }

    const std::string report = Report(*doc);
    ExpectWellFormed(report);
    EXPECT_EQ(Count(report, "<COUNTERSIGNER "), MAX_REPORT_COUNTER_DEPTH);
    EXPECT_EQ(Count(report, "<CONTENT "), MAX_REPORT_DOCUMENT_DEPTH - 1);
    EXPECT_EQ(Count(report, "<CHAINCERT "), MAX_REPORT_CHAIN_LENGTH);
    // Equal counts of opening and closing tags show that the truncated chain is still closed
    // properly.
    EXPECT_EQ(Count(report, "</CHAINCERT>"), MAX_REPORT_CHAIN_LENGTH);
}

TEST_F(ReportTest, DamagedRecordsStillGiveAWellFormedReport)
{
    DocumentPtr doc = SignedDocument();
    // Fifty signers are claimed; the report must cap them at MAX_SIGNERS, as checked below.
    doc->signers.count = 50;
    SignerResult& s = doc->signers.signer[0];
    // Text fields without their terminator, bytes that are not UTF-8, control characters.
    memset(s.digestAlgorithm, 'A', sizeof s.digestAlgorithm);
    memset(s.info, '\x01', sizeof s.info);
    memcpy(s.digest, "\xC3\x28\xFF\xFE", 5);
    memset(doc->contentInfo, 'C', sizeof doc->contentInfo);
    // Twelve countersigners are claimed and every slot is null.
    s.counterSignerCount = 12;  // and the slots empty
    s.certCheck.revocationReason = 999;
    // Out-of-range revocation values; where a date is due, the report must write "Valore errato".
    s.certCheck.revocationTime = INT64_MAX;
    s.certCheck.thisUpdate = INT64_MIN;
    // A certificate with nothing in it cannot be encoded.
    X509_free(s.certCheck.certificate);
    // Replacing the certificate releases the reference PassedCheck took. An empty X509 cannot be
    // DER-encoded and must show as "Non codificabile".
    s.certCheck.certificate = X509_new();
    s.certCheck.chain = sk_X509_new_null();
    // Null chain entries, which the writer has to cope with.
    sk_X509_push(s.certCheck.chain, nullptr);
    sk_X509_push(s.certCheck.chain, nullptr);
    s.signingTime = INT64_MAX;
    // A signer inside the claimed count that holds only a negative time stamp.
    doc->signers.signer[1].timeStampTime = -5;

    const std::string report = Report(*doc);
    ExpectWellFormed(report);
    EXPECT_EQ(Count(report, "<SIGNER "), MAX_SIGNERS);
    EXPECT_NE(report.find("<ALGOR label=\"Algoritmo\">" + std::string(64, 'A') + "</ALGOR>"), std::string::npos);
    EXPECT_NE(report.find("<SIGNERCERTIFICATE label=\"Certificato\">Non codificabile</SIGNERCERTIFICATE>"),
              std::string::npos);
    EXPECT_NE(report.find("<SIGNINGTIME label=\"Data firma\">Valore errato</SIGNINGTIME>"), std::string::npos);
    EXPECT_NE(report.find("<REVSTATUS label=\"Data revoca\">Valore errato</REVSTATUS>"), std::string::npos);
}

TEST_F(ReportTest, ReportsWrittenOnManyThreadsAreTheSame)
{
    DocumentPtr doc = SignedDocument();
    doc->signers.signer[0].warningCode = 22900;
    doc->signers.errorCode = 20121;
    doc->errorCode = 20121;
    // The expected report is written once, on this thread, before the other threads start.
    const std::string expected = Report(*doc);
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::string& result : results) {
        // Each thread writes only its own result string, so no lock is needed. It keeps the first
        // report that differs, or expected after 25 equal ones.
        threads.emplace_back([&doc, &result, &expected] {
            for (int i = 0; i < 25; ++i) {
                std::string report = Report(*doc);
                if (report != expected) {
                    result = report;
                    return;
                }
            }
            result = expected;
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& result : results) EXPECT_EQ(result, expected);
}

TEST(ReportDate, UtcTimeFormsAndLimits)
{
    struct Case {
        int64_t time;
        bool withUtc;
        const char* text;
    } cases[] = {
        {0, false, "01/01/1970 00:00:00  GMT "},
        {0, true, "01/01/1970 00:00:00  GMT (UTCTime:700101000000Z)"},
        {1718000000, true, "10/06/2024 06:13:20  GMT (UTCTime:240610061320Z)"},
        {-1, false, "31/12/1969 23:59:59  GMT "},
        {2524607999, false, "31/12/2049 23:59:59  GMT "},
        {2524608000, false, "Valore errato"},   // 2050: no UTCTime for it
        {-631152001, true, "Valore errato"},    // 1949
        {INT64_MAX, false, "Valore errato"},
    };
    // Dates are written only inside the span UTCTime can express, at both ends, whether or not the
    // UTCTime form is asked for.
    for (const Case& c : cases) {
        char buf[80];
        EXPECT_STREQ(FormatReportDate(c.time, buf, sizeof buf, c.withUtc), c.text) << c.time;
    }
    char small[8];
    // An 8-byte buffer keeps seven characters and the terminator, giving "01/01/1".
    EXPECT_STREQ(FormatReportDate(0, small, sizeof small, false), "01/01/1");
}

TEST(ReportCertificate, Base64IsTheDerOnOneLine)
{
    TestIdentity who = MakeTestCert({.subject = {{"CN", "Base64"}}}, 40);
    std::string text = "prima:";
    // CertToBase64 appends to what the string already holds and returns the number of characters
    // added.
    const int length = CertToBase64(who.cert.get(), text);
    ASSERT_GT(length, 0);
    // 6 is the length of "prima:".
    EXPECT_EQ(text.size(), 6u + static_cast<size_t>(length));
    EXPECT_EQ(text.find('\n'), std::string::npos);

    unsigned char decoded[4096];
    // Decodes only the appended part, after the prefix.
    const int decodedLength = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data() + 6), length);
    unsigned char* der = nullptr;
    const int derLength = i2d_X509(who.cert.get(), &der);
    // The decoder counts the padding's zero bytes too.
    ASSERT_GE(decodedLength, derLength);
    EXPECT_EQ(memcmp(decoded, der, static_cast<size_t>(derLength)), 0);
    OPENSSL_free(der);

    X509* empty = X509_new();
    std::string none;
    // An empty certificate gives no positive length and leaves the string untouched.
    EXPECT_LE(CertToBase64(empty, none), 0);
    EXPECT_TRUE(none.empty());
    X509_free(empty);
}

TEST(ReportText, KeyIsSectionAndNumber)
{
    char buf[64];
    // Key 44 of section XMLMESS has text and key 26 gives an empty string. A 6-byte buffer cuts
    // key 201 to five characters plus the terminator.
    EXPECT_STREQ(GetReportText("XMLMESS", 44, buf, sizeof buf), "Firmatario");
    EXPECT_STREQ(GetReportText("XMLMESS", 26, buf, sizeof buf), "");
    EXPECT_STREQ(GetReportText("XMLMESS", 201, buf, 6), "Chiav");
}

TEST(XmlEscape, TextsCannotBreakTheMarkup)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"&amp;", "&amp;amp;"},
        {"Nicolò Città", "Nicolò Città"},
        {"riga\tuno\nriga\rdue", "riga\tuno\nriga\rdue"},
        {std::string("a\x01\x1F\x7F", 4), "a??\x7F"},
        {std::string("x\0y", 3), "x?y"},
        {"\xC3\x28 \xFF \xE2\x82", "?( ? ??"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "??\xEF\xBF\xBD"},
    };
    // Control characters and NUL become '?', while tab, LF, CR and 0x7F stay. Each byte of a
    // broken UTF-8 sequence becomes one '?', so "\xC3\x28" gives "?(". Existing entities are
    // escaped again.
    for (const Case& c : cases) EXPECT_EQ(EscapeXml(c.in), c.out) << c.in;

    std::string out;
    // Only the values are escaped, whether char* or std::string; the format's own markup and %d
    // numbers go in unchanged.
    AppendXml(out, "<A b=\"%s\" n=\"%d\">%s</A>", "<x>", -7, std::string("&"));
    EXPECT_EQ(out, "<A b=\"&lt;x&gt;\" n=\"-7\">&amp;</A>");
}

TEST(ReportHandOver, CallerGetsATerminatedCopy)
{
    char* copy = nullptr;
    // The copy is allocated with new[] and released with delete[]; a null destination still
    // returns true.
    ASSERT_TRUE(HandOverReport("<A></A>", &copy));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "<A></A>");
    delete[] copy;
    EXPECT_TRUE(HandOverReport("<A></A>", nullptr));
}

}  // namespace
