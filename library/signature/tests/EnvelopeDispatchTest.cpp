// The XML and PDF signatures and verifications of the envelope dispatch, against test engines
// that record what they are handed: a token whose session holds the test PKI's certificates, a
// certificate-verification engine, and the XML and PDF engines.
#include "library/signature/EnvelopeDispatch.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "library/core/BaseConfig.h"
#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/core/KeyChooser.h"
#include "library/core/SecurityCore.h"
#include "library/signature/VerificationReport.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "library/signature/tests/engines/EnvelopeEngineScripts.h"
#include "library/signature/tests/engines/TestEngineScripts.h"
#include "testing/InProcessLibrary.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace {

// These globals are set once by DispatchEnvironment::SetUp and read by every test. They stay null
// if the library did not start, and the fixture's SetUp then fails its assertion instead of
// dereferencing them.
CSecurityCore* core = nullptr;
TestTokenScript* token = nullptr;
TestXmlScript* xml = nullptr;
TestPdfScript* pdf = nullptr;
TestX509VScript* x509v = nullptr;

// One started library for the process, its engines copied into the plug-in folder of a
// temporary installation.
class DispatchEnvironment : public lumadex::testsupport::StartedLibraryEnvironment {
 public:
  DispatchEnvironment()
      : StartedLibraryEnvironment(lumadex::testsupport::ModulesIn(
            TEST_ENGINES_DIR, {"TestTokenEngine", "TestXmlEngine", "TestPdfEngine", "TestX509VEngine"})) {}
  void SetUp() override {
    StartedLibraryEnvironment::SetUp();
    // Without a core, the script pointers stay null, and each test fails at the assertion in its
    // SetUp.
    if (!(core = Core())) return;
    // Each lookup takes an engine name and its export symbol and returns the engine's own script
    // object. Tests write the answers the engine will give into it and read back what the engine
    // was handed.
    token = lumadex::testsupport::EngineScript<TestTokenScript>("TEST_TOKEN", TEST_TOKEN_SCRIPT_EXPORT);
    xml = lumadex::testsupport::EngineScript<TestXmlScript>("TEST_XML", TEST_XML_SCRIPT_EXPORT);
    pdf = lumadex::testsupport::EngineScript<TestPdfScript>("TEST_PDF", TEST_PDF_SCRIPT_EXPORT);
    x509v = lumadex::testsupport::EngineScript<TestX509VScript>("X509V_ENGINE", TEST_X509V_SCRIPT_EXPORT);
  }
};

// Registering at static initialization lets gtest take ownership and run the environment once
// before any test; the pointer is kept only so that the call is made.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

// Loads one certificate of the shared test PKI from its PEM file. It returns null if the file
// cannot be opened or parsed, and the caller owns the certificate.
X509* PkiCert(const std::string& kind) {
  BIO* bio = BIO_new_file(lumadex::testsupport::SharedTestPki().CertPem(kind).c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

// i2d_X509 allocates the buffer because der starts as null. The bytes are copied into Bytes and
// the OpenSSL buffer is released.
Bytes DerOf(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Builds a scripted PDF signature answer from a result and an optional DER certificate; every
// other field keeps its default.
TestPdfSignature Answer(int result, Bytes certDer = {}) {
  TestPdfSignature answer;
  answer.result = result;
  answer.certDer = std::move(certDer);
  return answer;
}

// Holds a report that the dispatch allocates with new[] and hands back through text, and frees it
// on scope exit. str gives "" when no report was made, so the find checks work either way.
struct Report {
  char* text = nullptr;
  ~Report() { delete[] text; }
  std::string str() const { return text ? text : ""; }
};

// Each test gets a fresh temporary folder and its own copies of three PKI certificates. The
// token's stack only borrows them, so TearDown frees the stack before the certificates.
class EnvelopeDispatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  X509* signer = PkiCert("signer");
  X509* qualified = PkiCert("qualified");
  X509* encrypt = PkiCert("encrypt");

  // Resets every engine script and reinstalls a token session. Tests that loop over cases call
  // SetUp again, so each case starts from the same state.
  void SetUp() override {
    ASSERT_TRUE(core && token && xml && pdf && x509v);
    // A stack left by an earlier SetUp in the same test is freed first. sk_X509_free frees only
    // the stack, not the certificates, which the fixture still owns.
    if (token->certs) sk_X509_free(token->certs);
    *token = TestTokenScript{};
    token->certs = sk_X509_new_null();
    // The encryption certificate comes first on purpose. The signature tests expect signer for a
    // plain signature and qualified for a qualified one, so the choice cannot rest on position.
    for (X509* cert : {encrypt, signer, qualified}) sk_X509_push(token->certs, cert);
    *xml = TestXmlScript{};
    *pdf = TestPdfScript{};
    *x509v = TestX509VScript{};
    // Enabled by default so that the signer check can pass; one failure case turns it off.
    x509v->enabled = true;
    // Naming the token engine and setting a session is what gives the dispatch an open session.
    // The "no open session" case clears engineName to take it away.
    snprintf(core->engineName, sizeof core->engineName, "TEST_TOKEN");
    core->session = 1;
    // Clears any key choice kept from an earlier test or case, so every signature chooses its key
    // afresh.
    RememberedKeyChoice() = -1;
    // Off by default; the PDF test turns it on for its qualified case only.
    GetBaseConfig()->CadesSign = 0;
    // Minimal input files: an XML document, an XML template, and a PDF that the test PDF engine is
    // handed by path.
    WriteFile(dir / "documento.xml", "<documento/>");
    WriteFile(dir / "modello.xml", "<modello/>");
    WriteFile(dir / "documento.pdf", "%PDF-1.4\n%%EOF\n");
  }
  // The globals outlive the fixture, so the stack pointer is cleared for the next SetUp's check
  // before the certificates are freed.
  void TearDown() override {
    sk_X509_free(token->certs);
    token->certs = nullptr;
    X509_free(signer);
    X509_free(qualified);
    X509_free(encrypt);
  }
};

// Runs a plain and then a qualified XML signature with a template, and checks each argument the
// engine received.
TEST_F(EnvelopeDispatchTest, XmlSignatureHandsTheEngineTheSessionKeyAndTheFiles) {
  const std::string in = dir / "documento.xml", out = dir / "firmato.xml", templ = dir / "modello.xml";
  for (int qualifiedSignature : {0, 1}) {
    SCOPED_TRACE(qualifiedSignature);
    xml->signs.clear();
    Report report;
    ASSERT_EQ(envelope::XMLSignCreateFileTempl(*core, in.c_str(), out.c_str(), templ.c_str(), qualifiedSignature, 1, 3,
                                               0, &report.text, 1),
              0);
    ASSERT_EQ(xml->signs.size(), 1u);
    const TestXmlSignCall& call = xml->signs[0];
    EXPECT_EQ(call.cert, qualifiedSignature ? qualified : signer);  // the token's own certificate
    EXPECT_TRUE(call.keyIsCertificatesKey);
    EXPECT_EQ(call.in, in);
    EXPECT_EQ(call.inLen, -1);
    EXPECT_EQ(call.out, out);
    EXPECT_EQ(call.outLenIn, -1);
    EXPECT_EQ(call.templ, templ);
    EXPECT_EQ(call.templLen, -1);
    EXPECT_EQ(call.flags, 16);
    EXPECT_TRUE(call.resultPlace);
    EXPECT_EQ(call.reserved, 0);
    // The report handed back here is the signer certificate check's, so it holds a CERTIFICATE
    // element.
    EXPECT_NE(report.str().find("<CERTIFICATE"), std::string::npos);
  }
  // Without a template, and the engine's own result passed on.
  xml->signs.clear();
  // A nonzero engine result is passed back unchanged. A null template reaches the engine as null,
  // still with length -1.
  xml->signResult = 41;
  EXPECT_EQ(envelope::XMLSignCreateFileTempl(*core, in.c_str(), out.c_str(), nullptr, 0, 0, 0, 0, nullptr, 1), 41);
  ASSERT_EQ(xml->signs.size(), 1u);
  EXPECT_TRUE(xml->signs[0].templNull);
  EXPECT_EQ(xml->signs[0].templLen, -1);
}

// Each case breaks one precondition. Neither the XML nor the PDF signature may reach its engine,
// and both must return the same code.
TEST_F(EnvelopeDispatchTest, XmlAndPdfSignaturesNeedAKeyAndAPassedCheck) {
  const std::string in = dir / "documento.xml", out = dir / "firmato.xml";
  const std::string pdfIn = dir / "documento.pdf", pdfOut = dir / "firmato.pdf";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int result;
  } cases[] = {
      // Unlike a PKCS#7 signature, a missing verification engine is not tolerated.
      {"no verification engine", [] { x509v->enabled = false; }, 20127},
      {"certificate check fails", [] { x509v->answerCount = 1, x509v->answers[0].result = 22001; }, 22001},
      {"no key whose usage allows signing",
       [this] {
         // sk_X509_zero empties the stack without freeing the certificates. That leaves only the
         // encryption certificate, whose key usage forbids signing.
         sk_X509_zero(token->certs);
         sk_X509_push(token->certs, encrypt);
       },
       KEY_USAGE_FORBIDS_SIGNING},
      {"no open session", [] { core->engineName[0] = 0; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp restores the full token, the session and the scripts before each case makes its one
    // change.
    SetUp();
    c.arrange();
    EXPECT_EQ(envelope::XMLSignCreateFileTempl(*core, in.c_str(), out.c_str(), nullptr, 0, 0, 0, 0, nullptr, 1),
              c.result);
    EXPECT_EQ(envelope::PdfSignFile(*core, pdfIn.c_str(), pdfOut.c_str(), 0, 0, 0, 0, nullptr, 1), c.result);
    EXPECT_TRUE(xml->signs.empty());
    EXPECT_TRUE(pdf->phases.empty());
  }
  // withCrl: a passed check that found no CRL.
  SetUp();
  Report report;
  // The eighth argument, 1 here, is the withCrl flag. Even though the default verification script
  // passes the check, the call returns 20124 and the engine is never called.
  EXPECT_EQ(envelope::XMLSignCreateFileTempl(*core, in.c_str(), out.c_str(), nullptr, 0, 0, 0, 1, &report.text, 1),
            20124);
  EXPECT_NE(report.str().find("<CERTIFICATE"), std::string::npos);  // the check's report stays
  EXPECT_TRUE(xml->signs.empty());
  // A null input and a null output are each refused with a code of their own, before any key or
  // engine is used.
  EXPECT_EQ(envelope::XMLSignCreateFileTempl(*core, nullptr, out.c_str(), nullptr, 0, 0, 0, 0, nullptr, 1), 20100);
  EXPECT_EQ(envelope::XMLSignCreateFileTempl(*core, in.c_str(), nullptr, nullptr, 0, 0, 0, 0, nullptr, 1), 20101);
}

// With an XML op, Pkcs7CreateFile makes the XML signature and then verifies the file it wrote.
TEST_F(EnvelopeDispatchTest, XmlSignatureFileFormVerifiesWhatItWrote) {
  const std::string in = dir / "documento.xml", out = dir / "firmato.xml";
  // The stack holds a pointer to this local record. The test therefore detaches the stack from the
  // script and frees only the stack, not the record, before it ends.
  XmlDocumentRecord record{};
  snprintf(record.label, sizeof record.label, "firmato.xml verificato");
  OPENSSL_STACK* records = OPENSSL_sk_new_null();
  OPENSSL_sk_push(records, &record);
  xml->documents = records;
  xml->verifyResult = 0;
  Report report;
  // The qualified op picks the qualified certificate and passes the template name through
  // unchanged.
  EXPECT_EQ(envelope::Pkcs7CreateFile(*core, in.c_str(), out.c_str(), PKCS7_OP_XML_SIGN_QUALIFIED, "modello.xml", 0,
                                      0, 0, 0, 1, &report.text, 1),
            0);
  ASSERT_EQ(xml->signs.size(), 1u);
  EXPECT_EQ(xml->signs[0].cert, qualified);
  EXPECT_EQ(xml->signs[0].templ, "modello.xml");
  ASSERT_EQ(xml->verifies.size(), 1u);
  EXPECT_EQ(xml->verifies[0].in, out);
  EXPECT_EQ(xml->verifies[0].len, -1);
  EXPECT_TRUE(xml->verifies[0].documentsPlace);
  EXPECT_EQ(xml->verifies[0].reserved, 0);
  // The report is the verification's, not the signer check's.
  EXPECT_NE(report.str().find("firmato.xml verificato"), std::string::npos);

  // A signature that fails is not verified.
  xml->signs.clear();
  xml->verifies.clear();
  // A failing signature result is returned as is, and no verification of the output follows.
  xml->signResult = 9;
  EXPECT_EQ(envelope::Pkcs7CreateFile(*core, in.c_str(), out.c_str(), PKCS7_OP_XML_SIGN, nullptr, 0, 0, 0, 0, 1,
                                      nullptr, 1),
            9);
  EXPECT_EQ(xml->signs.size(), 1u);
  EXPECT_TRUE(xml->verifies.empty());
  // Detaching before freeing keeps the script from holding a pointer to a freed stack after this
  // test.
  xml->documents = nullptr;
  OPENSSL_sk_free(records);
}

TEST_F(EnvelopeDispatchTest, XmlResultRecordsBecomeTheSignatureTree) {
  // The first signer carries its detail text and the signer certificate; the second has neither
  // text worth checking nor a certificate. The second one's error rises to the signer list, and a
  // separate document error follows from it.
  XmlSignerRecord good{0, 0, "<DETTAGLIO/>", signer};
  XmlSignerRecord missing{7, 0, "senza certificato", nullptr};
  XmlDocumentRecord nested{};
  snprintf(nested.label, sizeof nested.label, "allegato");
  nested.xmlKind = 3;
  XmlDocumentRecord top{};
  snprintf(top.label, sizeof top.label, "fattura.xml");
  top.xmlKind = 2;
  top.signers = OPENSSL_sk_new_null();
  OPENSSL_sk_push(top.signers, &good);
  OPENSSL_sk_push(top.signers, &missing);
  top.documents = OPENSSL_sk_new_null();
  OPENSSL_sk_push(top.documents, &nested);
  OPENSSL_STACK* records = OPENSSL_sk_new_null();
  OPENSSL_sk_push(records, &top);

  ResultDocument parent;
  InitResultDocument(&parent);
  // Taking the time before the build gives a lower bound for the recorded verification time.
  const ResultTime before = time(nullptr);
  envelope::BuildXmlSignatureResult(&parent, records);
  ASSERT_EQ(AddedContentCount(parent), 1);
  const ResultDocument& doc = *AddedContentAt(parent, 0);
  EXPECT_EQ(doc.kind, RESULT_DOC_XMLSIGNATURE);
  EXPECT_EQ(doc.xmlKind, 2);
  EXPECT_STREQ(doc.contentInfo, "fattura.xml");
  EXPECT_EQ(doc.contentLength, 0);
  ASSERT_EQ(doc.signers.count, 2);
  const SignerResult& first = doc.signers.signer[0];
  EXPECT_EQ(first.errorCode, 0);
  EXPECT_STREQ(first.detailText, "<DETTAGLIO/>");
  EXPECT_GE(first.certCheck.verificationTime, before);
  // A copy of the engine's certificate, checked through the verification engine.
  ASSERT_NE(first.certCheck.certificate, nullptr);
  // The pointer differs but X509_cmp finds the certificates equal, so the tree holds its own copy.
  // Freeing the tree therefore leaves the fixture's certificate intact.
  EXPECT_NE(first.certCheck.certificate, signer);
  EXPECT_EQ(X509_cmp(first.certCheck.certificate, signer), 0);
  // Only the signer that has a certificate is checked through the verification engine, hence one
  // call.
  EXPECT_EQ(x509v->callCount, 1);
  EXPECT_EQ(doc.signers.signer[1].errorCode, 20113);
  EXPECT_EQ(doc.signers.errorCode, 20113);
  EXPECT_EQ(doc.errorCode, 20121);
  ASSERT_EQ(AddedContentCount(doc), 1);
  EXPECT_STREQ(AddedContentAt(doc, 0)->contentInfo, "allegato");
  EXPECT_EQ(AddedContentAt(doc, 0)->xmlKind, 3);
  FreeResultDocument(&parent);

  // The first certificate warning marks the level and the document.
  *x509v = TestX509VScript{};
  x509v->enabled = true;
  x509v->answerCount = 1;
  // This single scripted answer, with clearCrlEnabled set, makes the check pass with a warning
  // instead of an error.
  x509v->answers[0].clearCrlEnabled = true;
  // Dropping the certificate-less signer removes the only error, so the warning alone sets the
  // codes.
  OPENSSL_sk_delete(top.signers, 1);
  InitResultDocument(&parent);
  envelope::BuildXmlSignatureResult(&parent, records);
  const ResultDocument& warned = *AddedContentAt(parent, 0);
  EXPECT_EQ(warned.errorCode, 0);
  EXPECT_EQ(warned.signers.signer[0].warningCode, 22900);
  EXPECT_EQ(warned.signers.warningCode, 22900);
  EXPECT_EQ(warned.warningCode, 20121);
  FreeResultDocument(&parent);

  // Only the stacks are freed, because every record is a local.
  OPENSSL_sk_free(top.signers);
  OPENSSL_sk_free(top.documents);
  OPENSSL_sk_free(records);
}

// A chain of 40 documents, each nesting the next, with 12 signers on the first. The builder must
// stop at MAX_SIGNERS signers and MAX_REPORT_DOCUMENT_DEPTH levels.
TEST_F(EnvelopeDispatchTest, XmlResultTreeIsBounded) {
  XmlSignerRecord signerRecord{0, 0, "", nullptr};
  std::vector<XmlDocumentRecord> chain(40);
  std::vector<OPENSSL_STACK*> lists;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i + 1 < chain.size()) {
      chain[i].documents = OPENSSL_sk_new_null();
      OPENSSL_sk_push(chain[i].documents, &chain[i + 1]);
      lists.push_back(chain[i].documents);
    }
  }
  chain[0].signers = OPENSSL_sk_new_null();
  for (int i = 0; i < 12; ++i) OPENSSL_sk_push(chain[0].signers, &signerRecord);
  OPENSSL_STACK* records = OPENSSL_sk_new_null();
  OPENSSL_sk_push(records, &chain[0]);

  ResultDocument parent;
  InitResultDocument(&parent);
  envelope::BuildXmlSignatureResult(&parent, records);
  EXPECT_EQ(AddedContentAt(parent, 0)->signers.count, MAX_SIGNERS);
  int depth = 0;
  // Each step follows the first added document one level down. Depth therefore ends as the number
  // of nested levels the tree kept.
  for (const ResultDocument* d = &parent; AddedContentCount(*d) > 0; d = AddedContentAt(*d, 0)) ++depth;
  EXPECT_EQ(depth, MAX_REPORT_DOCUMENT_DEPTH);
  FreeResultDocument(&parent);
  for (OPENSSL_STACK* list : lists) OPENSSL_sk_free(list);
  OPENSSL_sk_free(chain[0].signers);
  OPENSSL_sk_free(records);
}

// Each case gives the op, addsign, the CadesSign setting, the certificate the engine should
// receive, and the modes expected for phase one and phase two.
TEST_F(EnvelopeDispatchTest, PdfSignatureRunsTheTwoPhasesAroundADetachedSignature) {
  const std::string in = dir / "documento.pdf", out = dir / "firmato.pdf";
  struct Case {
    int op, addsign, cades;
    X509* cert;
    int firstMode, secondMode;
  } cases[] = {
      {PKCS7_OP_PDF_SIGN, 0, 0, signer, 0, 0},
      {PKCS7_OP_PDF_SIGN_QUALIFIED, 2, 1, qualified, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    SetUp();
    GetBaseConfig()->CadesSign = c.cades;
    // The digest that phase one hands back: 32 bytes of 0xab. Phase two must receive it unchanged
    // as digestIn.
    pdf->digest = Bytes(32, 0xab);
    // With a label from phase one, the report becomes the PDFSIGNATURE element built with it.
    pdf->label = "Contratto.pdf";
    Report report;
    int result = envelope::Pkcs7CreateFile(*core, in.c_str(), out.c_str(), c.op, nullptr, 0, c.addsign, 0, 0, 1,
                                           &report.text, 1);
    ASSERT_GE(pdf->phases.size(), 1u);
    const TestPdfPhaseCall& first = pdf->phases[0];
    EXPECT_EQ(first.in, in);
    EXPECT_EQ(first.out, out);
    EXPECT_NE(first.context, nullptr);
    EXPECT_EQ(first.mode, c.firstMode);
    EXPECT_TRUE(first.signatureNull);
    EXPECT_TRUE(first.digestInNull);
    EXPECT_TRUE(first.digestPlace && first.digestLenPlace);
    EXPECT_EQ(first.certDer, DerOf(c.cert));
    // The engine gets page 1, the box from 340,670 to 560,770 and flags -1 for these calls.
    EXPECT_EQ(std::vector<int>({first.page, first.x1, first.y1, first.x2, first.y2, first.flags}),
              std::vector<int>({1, 340, 670, 560, 770, -1}));
    EXPECT_EQ(first.text, "");
    EXPECT_EQ(first.reserved, 0);
    EXPECT_TRUE(first.labelPlace);
    // Phase two follows only when the detached signature over the digest was made.
    if (pdf->phases.size() == 2) {
      const TestPdfPhaseCall& second = pdf->phases[1];
      EXPECT_EQ(second.mode, c.secondMode);
      EXPECT_FALSE(second.signatureNull);
      EXPECT_FALSE(second.signature.empty());
      EXPECT_EQ(second.digestIn, pdf->digest);
      EXPECT_FALSE(second.digestPlace || second.digestLenPlace);
      EXPECT_EQ(second.context, first.context);
      EXPECT_EQ(result, pdf->phaseTwoResult);
    } else {
      // Only the result 20107 is accepted when phase two did not run.
      EXPECT_EQ(pdf->phases.size(), 1u);
      EXPECT_EQ(result, 20107);
    }
    // In either branch exactly one context is made and freed, and both phases share it.
    EXPECT_EQ(pdf->contextsMade, 1);
    EXPECT_EQ(pdf->contextsFreed, 1);
    // The status is "1" for a nonzero result and "0" for success, and the level is always "0".
    EXPECT_EQ(report.str(), std::string("<PDFSIGNATURE icon=\"IDIP7SIGN\" label=\"Firma Documento PDF: "
                                        "Contratto.pdf\" status=\"") +
                                (result ? "1" : "0") + "\" level=\"0\"></PDFSIGNATURE>");
  }
}

TEST_F(EnvelopeDispatchTest, PdfSignatureStopsAfterAFailedFirstPhase) {
  const std::string in = dir / "documento.pdf", out = dir / "firmato.pdf";
  // A failing first phase returns its own code, and phase two is never called.
  pdf->phaseOneResult = 5;
  Report report;
  EXPECT_EQ(envelope::PdfSignFile(*core, in.c_str(), out.c_str(), 0, 0, 0, 0, &report.text, 1), 5);
  EXPECT_EQ(pdf->phases.size(), 1u);
  // Without a label the report stays the signer check's.
  EXPECT_NE(report.str().find("<CERTIFICATE"), std::string::npos);

  // An empty digest is never signed: as an input of length 0 it would name a file.
  SetUp();
  // After SetUp the script gives no digest, so only phase one runs and the call answers 20107. The
  // context is still freed.
  EXPECT_EQ(envelope::PdfSignFile(*core, in.c_str(), out.c_str(), 0, 0, 0, 0, nullptr, 1), 20107);
  EXPECT_EQ(pdf->phases.size(), 1u);
  EXPECT_EQ(pdf->contextsFreed, 1);
}

TEST_F(EnvelopeDispatchTest, PdfVerificationWalksTheSignaturesTheEngineNames) {
  const std::string in = dir / "documento.pdf";
  // The engine names the signatures in a ';'-terminated list. The first verify call passes a null
  // name, and later calls name the signatures from the second one on.
  pdf->names = "Prima;Seconda;";
  pdf->signatures = {{0, DerOf(signer), 0, 1, 1, 2}, {0, {}, 1, 0, 2, 2}};
  Report report;
  EXPECT_EQ(envelope::PdfVerifyFile(in.c_str(), &report.text), 0);
  ASSERT_EQ(pdf->verifies.size(), 2u);
  EXPECT_EQ(pdf->verifies[0].in, in);
  EXPECT_TRUE(pdf->verifies[0].nameNull);
  EXPECT_EQ(pdf->verifies[1].name, "Seconda");
  for (const TestPdfVerifyCall& call : pdf->verifies) {
    // Each verify call gets a null context and places for the names, the DER certificate and its
    // length, and the flags.
    EXPECT_EQ(call.context, nullptr);
    EXPECT_TRUE(call.namesPlace && call.derPlace && call.derLenPlace && call.flagsPlaces);
  }
  const std::string text = report.str();
  EXPECT_NE(text.find("<REVISION label=\"Revisione\">1 di 2</REVISION><RANGE label=\"Oggetto della firma\">"
                      "Intero documento</RANGE>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("2 di 2</REVISION><RANGE label=\"Oggetto della firma\">Parte del documento</RANGE>"),
            std::string::npos);
  EXPECT_EQ(x509v->callCount, 1);  // only the first signature came with a certificate

  // Each case gives the expected result, the number of engine calls, and whether a report was
  // made.
  struct Case {
    const char* what;
    std::string names;
    std::vector<TestPdfSignature> signatures;
    int result;
    size_t calls;
    bool report;
  } cases[] = {
      {"the first signature fails", "A;", {Answer(8)}, 8, 1, false},
      {"no names after the first call", "", {Answer(0)}, 0, 1, false},
      {"a later call fails", "A;B;C;", {Answer(0), Answer(0), Answer(6)}, 6, 3, false},
      {"at most ten signatures", "1;2;3;4;5;6;7;8;9;10;11;12;", std::vector<TestPdfSignature>(12), 0, 10, true},
      {"a certificate that does not decode", "A;", {Answer(0, Bytes{0x30, 0x03, 1, 2, 3})}, 0, 1, true},
  };
  // Only the PDF script is reset here. The first case's failure ends the walk with its code and no
  // report. Empty names stop after the first call. A later failure is returned after the earlier
  // calls. Twelve names are capped at ten calls. An undecodable certificate still gives success
  // and a report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *pdf = TestPdfScript{};
    pdf->names = c.names;
    pdf->signatures = c.signatures;
    Report caseReport;
    EXPECT_EQ(envelope::PdfVerifyFile(in.c_str(), &caseReport.text), c.result);
    EXPECT_EQ(pdf->verifies.size(), c.calls);
    EXPECT_EQ(caseReport.text != nullptr, c.report);
  }
}

}  // namespace
