// Signatures as a caller makes them: the staged library loaded from a temporary installation,
// logged in to the PKCS#12 engine with the test PKI's files, time stamps from a loopback
// authority through a test time-stamp engine. What the library writes is checked with the
// openssl command line (cms -verify, cms -cmsout -print, ts -verify).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VtrSecurityWrapper.h"
#include "engines/common/TimeStampClient.h"
#include "library/core/KeyChooser.h"
#include "library/core/tests/loginengines/LoginTestEngine.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "library/signature/tests/engines/TestEngineScripts.h"
#include "library/signature/tests/engines/TestTssEngineScript.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/peers/TsaPeer.h"

namespace {

using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TestPki;
using lumadex::testsupport::TsaPeer;

constexpr const char* CONTENT = "Contenuto del documento da firmare";

struct Pkcs7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

std::string Bytes(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

Pkcs7Ptr FromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// The short names of a signer's attributes, sorted.
std::set<std::string> AttributeNames(const STACK_OF(X509_ATTRIBUTE)* attributes) {
  std::set<std::string> names;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i)
    names.insert(OBJ_nid2sn(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attributes, i)))));
  return names;
}

// The DER values of every attribute of that NID, in order.
std::vector<std::string> AttributeValues(const STACK_OF(X509_ATTRIBUTE)* attributes, int nid) {
  std::vector<std::string> values;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != nid) continue;
    EXPECT_EQ(X509_ATTRIBUTE_count(attribute), 1);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    EXPECT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE);
    values.push_back(Bytes(value->value.sequence));
  }
  return values;
}

int AttributeCount(const STACK_OF(X509_ATTRIBUTE)* attributes) {
  return std::max(0, sk_X509_ATTRIBUTE_num(attributes));
}

std::string DigestOf(PKCS7_SIGNER_INFO* si) { return OBJ_nid2sn(OBJ_obj2nid(si->digest_alg->algorithm)); }

std::set<std::string> CertificateNames(PKCS7* p7) {
  std::set<std::string> names;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(certs, i)), NID_commonName, cn, sizeof cn);
    names.insert(cn);
  }
  return names;
}

std::string CommonName(const std::string& kind) {
  BIO* bio = BIO_new_file(SharedTestPki().CertPem(kind).c_str(), "r");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

using Report = lumadex::testsupport::LibraryText;

class SignatureCreationTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  std::string work = dir / "work";  // inputs and outputs only, so that left-over files show
  std::string document = work + "/documento.txt";

  void SetUp() override {
    // Nothing here may wait for a dialog: without a display every one answers as cancelled.
    lumadex::testsupport::WithoutDisplay();
    std::filesystem::create_directories(work);
    library.AddPlugin(P12_ENGINE_MODULE);
    library.AddPlugin(TEST_TSS_ENGINE_MODULE);
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    library.UnloadWhenDone();
    WriteFile(document, CONTENT);
  }

  // Starts the library with the PKCS#12 engine enabled and these further settings.
  void Start(const std::string& lines = "") {
    const std::string config = dir / "start.cfg";
    WriteFile(config, "Plugins\\Pkcs12Plugin\\enabled#1\r\n" + lines);
    ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, config.c_str()), 1);
  }

  void LoginAs(const std::string& kind) {
    Fn<decltype(&Logout)>("Logout")();
    const std::string file = dir / (kind + ".p12");
    if (!std::filesystem::exists(file)) std::filesystem::copy_file(SharedTestPki().P12(kind), file);
    ASSERT_EQ(Fn<decltype(&Login)>("Login")(0, "P12_ENGINE", file.c_str(), TestPki::PASSWORD, nullptr), 0) << kind;
  }

  TestTssScript* Tss() { return library.PluginScript<TestTssScript>("TestTssEngine.so", TEST_TSS_SCRIPT_EXPORT); }

  Report NewReport() { return Report{nullptr, Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")}; }

  int Sign(const std::string& in, const std::string& out, int op, const char* options, int ts, int addsign,
           int format = 1, Report* report = nullptr, int withCrl = 0, int smime = 0) {
    return Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(in.c_str(), out.c_str(), op, options, ts, addsign,
                                                              withCrl, smime, format,
                                                              report ? &report->text : nullptr, 1);
  }

  // Signs the document with the key of the session as a new attached or detached envelope.
  std::string NewEnvelope(const std::string& name, int op, bool detached, int ts = 0) {
    const std::string out = work + "/" + name;
    EXPECT_EQ(Sign(document, out, op, detached ? "detach" : "", ts, 0), 0) << name;
    return out;
  }

  // The files of the work folder: a failed operation leaves none behind, not even a temporary one.
  std::set<std::string> WorkFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work)) names.insert(entry.path().filename());
    return names;
  }

  // openssl cms -verify against the test CA; returns the content it verified (for a detached
  // envelope, read from contentFile), or fails the test.
  std::string CmsVerify(const std::string& der, const std::string& contentFile = "") {
    const std::string out = dir / "verified.out";
    std::filesystem::remove(out);
    std::vector<std::string> argv = {"openssl", "cms",     "-verify", "-binary", "-inform", "DER", "-in", der,
                                     "-CAfile", SharedTestPki().CertPem("ca"), "-out", out};
    if (!contentFile.empty()) argv.insert(argv.end(), {"-content", contentFile});
    int status = -1;
    RunTool(argv, &status);
    EXPECT_EQ(status, 0) << "openssl cms -verify " << der;
    return ReadFile(out);
  }

  std::string CmsPrint(const std::string& der) {
    int status = -1;
    std::string text = RunTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", der}, &status);
    EXPECT_EQ(status, 0);
    return text;
  }

  // openssl ts -verify of a token (DER) over data.
  void TsVerify(const std::string& tokenDer, const std::string& data) {
    const std::string tokenFile = dir / "token.der", dataFile = dir / "stamped.bin";
    WriteFile(tokenFile, tokenDer);
    WriteFile(dataFile, data);
    int status = -1;
    RunTool({"openssl", "ts", "-verify", "-data", dataFile, "-in", tokenFile, "-token_in", "-CAfile",
             SharedTestPki().CertPem("ca")},
            &status);
    EXPECT_EQ(status, 0) << "openssl ts -verify";
  }

  // The output as DER, through openssl for the base64 (in lines, or in one line) and PEM forms.
  std::string ToDer(const std::string& path, int format, bool oneLine = false) {
    const std::string der = path + ".der";
    int status = -1;
    if (format == 2 && oneLine) RunTool({"openssl", "base64", "-d", "-A", "-in", path, "-out", der}, &status);
    if (format == 2 && !oneLine) RunTool({"openssl", "base64", "-d", "-in", path, "-out", der}, &status);
    if (format == 3)
      RunTool({"openssl", "cms", "-cmsout", "-inform", "PEM", "-in", path, "-outform", "DER", "-out", der}, &status);
    if (format == 1) return path;
    EXPECT_EQ(status, 0) << path;
    return der;
  }

  Pkcs7Ptr Load(const std::string& der) {
    Pkcs7Ptr p7 = FromDer(ReadFile(der));
    EXPECT_TRUE(p7 && PKCS7_type_is_signed(p7.get())) << der;
    return p7;
  }
};

PKCS7_SIGNER_INFO* SignerOf(PKCS7* p7, int i) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), i); }
int SignerCount(PKCS7* p7) { return sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7)); }

TEST_F(SignatureCreationTest, NewSignaturesVerifyWithOpensslInEveryFormat) {
  Start();  // CadesSign off; no certificate-verification engine
  LoginAs("signer");
  for (int format : {1, 2, 3}) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE("format " + std::to_string(format) + (detached ? " detached" : " attached"));
      const std::string out = work + "/firma" + std::to_string(format) + (detached ? "d" : "a") + ".p7m";
      Report report = NewReport();
      ASSERT_EQ(Sign(document, out, 0, detached ? "detach" : "", 0, 0, format, &report), 0);
      const std::string der = ToDer(out, format);
      EXPECT_EQ(CmsVerify(der, detached ? document : ""), CONTENT);
      Pkcs7Ptr p7 = Load(der);
      ASSERT_TRUE(p7);
      EXPECT_EQ(PKCS7_get_detached(p7.get()), detached ? 1 : 0);
      ASSERT_EQ(SignerCount(p7.get()), 1);
      PKCS7_SIGNER_INFO* si = SignerOf(p7.get(), 0);
      // SHA-256 whatever CadesSign says; without it, no signing-certificate attribute.
      EXPECT_EQ(DigestOf(si), "SHA256");
      EXPECT_EQ(AttributeNames(si->auth_attr), (std::set<std::string>{"contentType", "signingTime", "messageDigest"}));
      EXPECT_EQ(AttributeCount(si->unauth_attr), 0);
      // The signer's certificate and the CA certificate that came with it in the file.
      EXPECT_EQ(CertificateNames(p7.get()), (std::set<std::string>{CommonName("signer"), CommonName("ca")}));
      // The signer's certificate check, passed with the warning that no engine verified it.
      const std::string text = report.str();
      EXPECT_EQ(text.rfind("<CERTIFICATE icon=\"IDICERT\"", 0), 0u) << text;
      EXPECT_NE(text.find("status=\"2\""), std::string::npos) << text;
    }
  }
  const std::string print = CmsPrint(work + "/firma1a.p7m");
  EXPECT_NE(print.find("messageDigest"), std::string::npos);
  EXPECT_EQ(print.find("signingCertificate"), std::string::npos);
}

TEST_F(SignatureCreationTest, CadesSignMakesSha256SignersWithSigningCertificateV2) {
  Start("BaseConfig\\CadesSign#1\r\n");
  LoginAs("qualified");
  // The qualified operation wants nonRepudiation; the plain one digitalSignature, which this
  // file's keyUsage forbids.
  EXPECT_EQ(Sign(document, work + "/semplice.p7m", 0, "", 0, 0), KEY_USAGE_FORBIDS_SIGNING);
  const std::string out = NewEnvelope("qualificata.p7m", 3, false);
  EXPECT_EQ(CmsVerify(out), CONTENT);
  Pkcs7Ptr p7 = Load(out);
  ASSERT_TRUE(p7);
  PKCS7_SIGNER_INFO* si = SignerOf(p7.get(), 0);
  EXPECT_EQ(DigestOf(si), "SHA256");
  EXPECT_EQ(AttributeNames(si->auth_attr), (std::set<std::string>{"contentType", "signingTime", "messageDigest",
                                                                   "id-smime-aa-signingCertificateV2"}));
  EXPECT_NE(CmsPrint(out).find("id-smime-aa-signingCertificateV2"), std::string::npos);
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"documento.txt", "qualificata.p7m"}));
}

TEST_F(SignatureCreationTest, BufferSignaturesAndMimeWrappedContent) {
  Start();
  LoginAs("signer");
  auto create = Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer");
  auto release = Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray");
  const int length = static_cast<int>(strlen(CONTENT));
  // A buffer in base64: one line, nothing else.
  char* out = nullptr;
  int outLen = 0;
  ASSERT_EQ(create(CONTENT, length, &out, &outLen, 0, nullptr, 0, 0, 0, 0, 1, 2, nullptr, 1), 0);
  const std::string base64(out, outLen);
  release(out);
  EXPECT_EQ(base64.find_first_of("\r\n"), std::string::npos);
  WriteFile(work + "/buffer.b64", base64);
  const std::string fromBuffer = CmsVerify(ToDer(work + "/buffer.b64", 2, true));
  // A wrapped buffer is named smime.txt; a wrapped file by its own name. The body is the base64
  // of the data.
  const std::string encoded = Base64(CONTENT, true);
  EXPECT_EQ(fromBuffer,
            "Content-Type: application/octet-stream;\r\n name=smime.txt\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n filename=smime.txt\r\n\r\n" +
                encoded);
  ASSERT_EQ(Sign(document, work + "/mime.p7m", 0, "", 0, 0, 1, nullptr, 0, 1), 0);
  const std::string fromFile = CmsVerify(work + "/mime.p7m");
  EXPECT_EQ(fromFile.rfind("Content-Type: application/octet-stream;\r\n name=documento.txt\r\n", 0), 0u) << fromFile;
  EXPECT_NE(fromFile.find(" filename=documento.txt\r\n\r\n" + encoded), std::string::npos) << fromFile;
  // A detached signature is never wrapped: its data stays the file that is checked against it.
  ASSERT_EQ(Sign(document, work + "/mime-detached.p7m", 0, "detach", 0, 0, 1, nullptr, 0, 1), 0);
  EXPECT_EQ(CmsVerify(work + "/mime-detached.p7m", document), CONTENT);

  // PEM cannot go to a buffer; nothing is handed out.
  out = nullptr;
  outLen = 0;
  EXPECT_EQ(create(CONTENT, length, &out, &outLen, 0, nullptr, 0, 0, 0, 0, 0, 3, nullptr, 1), 20200);
  EXPECT_EQ(out, nullptr);
}

TEST_F(SignatureCreationTest, PdfDigestModeSignsTheGivenDigest) {
  Start();
  LoginAs("signer");
  // The digest of a file stands for the PDF revision: the signature must verify over the file.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(CONTENT), strlen(CONTENT), digest);
  char* out = nullptr;
  int outLen = 0;
  ASSERT_EQ(Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(reinterpret_cast<const char*>(digest),
                                                                  sizeof digest, &out, &outLen, 0, "detachedpdf", 11,
                                                                  0, 0, 0, 0, 1, nullptr, 1),
            0);
  WriteFile(work + "/pdf.p7s", std::string(out, outLen));
  Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(out);
  EXPECT_EQ(CmsVerify(work + "/pdf.p7s", document), CONTENT);
  Pkcs7Ptr p7 = Load(work + "/pdf.p7s");
  ASSERT_TRUE(p7);
  EXPECT_EQ(PKCS7_get_detached(p7.get()), 1);
  ASN1_TYPE* messageDigest = PKCS7_get_signed_attribute(SignerOf(p7.get(), 0), NID_pkcs9_messageDigest);
  ASSERT_NE(messageDigest, nullptr);
  EXPECT_EQ(Bytes(messageDigest->value.octet_string), std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

TEST_F(SignatureCreationTest, ParallelSignaturesJoinTheExistingEnvelope) {
  Start();
  LoginAs("signer");
  const std::string attached = NewEnvelope("attached.p7m", 0, false);
  const std::string detached = NewEnvelope("detached.p7s", 0, true);
  LoginAs("qualified");

  // Attached: the second signer signs the envelope's own content.
  Report report = NewReport();
  ASSERT_EQ(Sign(attached, work + "/attached2.p7m", 3, "", 0, 1, 1, &report), 0);
  EXPECT_NE(report.str().find("<CERTIFICATE"), std::string::npos);
  EXPECT_EQ(CmsVerify(work + "/attached2.p7m"), CONTENT);
  Pkcs7Ptr p7 = Load(work + "/attached2.p7m");
  ASSERT_TRUE(p7);
  EXPECT_EQ(SignerCount(p7.get()), 2);
  // The CA certificate both files carry is there once.
  EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 3);
  EXPECT_EQ(CertificateNames(p7.get()),
            (std::set<std::string>{CommonName("signer"), CommonName("qualified"), CommonName("ca")}));

  // Detached: the data comes as the option; the envelope stays detached.
  const std::string detached2 = work + "/detached2.p7s";
  ASSERT_EQ(Sign(detached, detached2, 3, document.c_str(), 0, 1), 0);
  EXPECT_EQ(CmsVerify(detached2, document), CONTENT);
  p7 = Load(detached2);
  ASSERT_TRUE(p7);
  EXPECT_EQ(PKCS7_get_detached(p7.get()), 1);
  EXPECT_EQ(SignerCount(p7.get()), 2);

  const std::set<std::string> before = WorkFiles();
  const std::string out = work + "/rifiutata.p7m";
  struct Case {
    const char* what;
    std::string in;
    const char* options;
    int result;
  } cases[] = {
      {"a detached envelope without its data", detached, "", 20105},
      {"an attached envelope given detached data", attached, document.c_str(), 20105},
      {"not an envelope", document, "", 20103},
      {"no input file", work + "/mancante.p7m", "", 20103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Sign(c.in, out, 3, c.options, 0, 1), c.result);
    EXPECT_EQ(WorkFiles(), before);
  }
}

// A signer, a countersigner or a time stamp is added only over the content that the envelope's
// signers signed, whatever their digest, whether they have signed attributes, and however the
// envelope comes: in a file in DER, PEM or base64 text, into a file or a buffer, from a buffer, or
// detached with its content as a file or as bytes. Over its own content the
// addition is made and openssl verifies it; over other content (the envelope's altered inside it,
// or another file beside a detached one) the call answers the code that opening gives the signer,
// and the output that was there stays as it was.
TEST_F(SignatureCreationTest, AdditionsOnlyOverTheContentTheSignersSigned) {
  TsaPeer tsa(SharedTestPki());
  Start();
  Tss()->server = tsa.TcpAddress();
  LoginAs("signer");
  const std::string other = std::string(CONTENT).replace(0, 1, "c");
  const std::string otherFile = work + "/altro.txt";
  WriteFile(otherFile, other);
  // The envelopes of the document: the library's, and openssl's with other digests.
  const auto openssl = [&](const std::string& name, std::vector<std::string> options, bool detached) {
    const std::string out = work + "/" + name;
    std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", document,
                                     "-out", out, "-signer", SharedTestPki().CertPem("signer"), "-inkey",
                                     SharedTestPki().KeyPem("signer")};
    if (!detached) argv.push_back("-nodetach");
    argv.insert(argv.end(), options.begin(), options.end());
    int status = -1;
    RunTool(argv, &status);
    EXPECT_EQ(status, 0) << name;
    const std::string der = ReadFile(out);
    std::filesystem::remove(out);
    return der;
  };
  const auto library = [&](const std::string& name, bool detached) {
    const std::string der = ReadFile(NewEnvelope(name, 0, detached));
    std::filesystem::remove(work + "/" + name);
    return der;
  };
  // Two signers of which one does not verify: only the other can be countersigned or stamped, and
  // no signer goes beside them. Where the spoilt one lands once encoded is kept with each envelope:
  // a SET OF is written in the order of its elements' encodings, which their signing times change.
  const auto oneSpoilt = [&](bool detached, int* spoilt) {
    const std::string twice = work + "/due.p7m";
    WriteFile(twice, library("uno.p7m", detached));
    EXPECT_EQ(Sign(twice, twice + ".2", 0, detached ? document.c_str() : "", 0, 1), 0);
    Pkcs7Ptr p7 = FromDer(ReadFile(twice + ".2"));
    std::filesystem::remove(twice);
    std::filesystem::remove(twice + ".2");
    SignerOf(p7.get(), 1)->enc_digest->data[7] ^= 0x01;
    const std::string spoiltValue = Bytes(SignerOf(p7.get(), 1)->enc_digest);
    const std::string der = Der(p7.get());
    p7 = FromDer(der);
    *spoilt = Bytes(SignerOf(p7.get(), 0)->enc_digest) == spoiltValue ? 0 : 1;
    return der;
  };
  int spoiltAttached = -1, spoiltDetached = -1;
  const std::string twoAttached = oneSpoilt(false, &spoiltAttached), twoDetached = oneSpoilt(true, &spoiltDetached);
  struct Mode {
    int addsign;
    int covered;  // the answer over the content the signers signed
    int other;    // over other content
    // Of two signers, the one whose position is added to addsign.
    enum { NONE, SOUND, SPOILT } target = NONE;
  };
  const std::vector<Mode> sound = {{1, 0, 20115}, {10, 0, 20115}, {20, 0, 20115}};
  const struct {
    const char* name;
    std::string attached, detached;
    std::vector<Mode> modes;
    bool verifies = true;  // every signer of what is written verifies
    int spoiltAttached = -1, spoiltDetached = -1;  // the position of a signer that does not verify
  } signers[] = {
      {"the library's signer", library("a.p7m", false), library("d.p7s", true), sound},
      {"a SHA-1 signer", openssl("a", {"-md", "sha1"}, false), openssl("d", {"-md", "sha1"}, true), sound},
      {"an MD5 signer", openssl("a", {"-md", "md5"}, false), openssl("d", {"-md", "md5"}, true), sound},
      {"a RIPEMD-160 signer", openssl("a", {"-md", "ripemd160"}, false), openssl("d", {"-md", "ripemd160"}, true),
       sound},
      {"a signer without signed attributes", openssl("a", {"-noattr"}, false), openssl("d", {"-noattr"}, true),
       sound},
      {"a signer whose certificate is missing", openssl("a", {"-nocerts"}, false), openssl("d", {"-nocerts"}, true),
       {{1, 20113, 20113}, {10, 20113, 20113}, {20, 20113, 20113}}, false},
      {"two signers, one spoilt", twoAttached, twoDetached,
       {{1, 20115, 20115},
        {10, 0, 20115, Mode::SOUND},
        {10, 20115, 20115, Mode::SPOILT},
        {20, 0, 20115, Mode::SOUND},
        {20, 20115, 20115, Mode::SPOILT}},
       false, spoiltAttached, spoiltDetached},
  };

  // The ways an envelope reaches the library; each answers the code, and the output's DER.
  const std::string in = work + "/busta", out = work + "/uscita.p7m", kept = "la firma di ieri";
  const auto toFile = [&](std::function<std::string(const std::string&)> encode, bool detached) {
    return [=, this](const std::string& der, const std::string& content, int addsign, std::string* output) {
      WriteFile(in, encode(der));
      if (detached) WriteFile(in + ".dati", content);
      WriteFile(out, kept);
      const int result = Sign(in, out, 0, detached ? (in + ".dati").c_str() : nullptr, 0, addsign);
      *output = ReadFile(out);
      return result;
    };
  };
  const auto toBuffer = [&](bool fromFile, bool detached) {
    return [=, this](const std::string& der, const std::string& content, int addsign, std::string* output) {
      WriteFile(in, der);
      char* bytes = nullptr;
      int length = 0;
      const int result = Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(
          fromFile ? in.c_str() : der.data(), fromFile ? -1 : static_cast<int>(der.size()), &bytes, &length, 0,
          detached ? content.data() : nullptr, detached ? static_cast<int>(content.size()) : 0, 0, addsign, 0, 0, 1,
          nullptr, 1);
      *output = bytes ? std::string(bytes, static_cast<size_t>(length)) : kept;
      Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(bytes);
      return result;
    };
  };
  const auto asIs = [](const std::string& der) { return der; };
  const auto pem = [](const std::string& der) {
    return "-----BEGIN PKCS7-----\n" + Base64(der, true) + "-----END PKCS7-----\n";
  };
  using Add = std::function<int(const std::string& der, const std::string& content, int addsign, std::string* out)>;
  const struct {
    const char* name;
    bool detached;
    Add add;
  } roads[] = {
      {"a file in DER", false, toFile(asIs, false)},
      {"a file in PEM", false, toFile(pem, false)},
      {"a file in base64", false, toFile([](const std::string& der) { return Base64(der, true); }, false)},
      {"a file into a buffer", false, toBuffer(true, false)},
      {"a buffer", false, toBuffer(false, false)},
      {"detached, its content a file", true, toFile(asIs, true)},
      {"detached, its content bytes", true, toBuffer(false, true)},
  };
  for (const auto& signer : signers) {
    // The attached envelope with its content altered where it lies.
    std::string altered = signer.attached;
    const size_t at = altered.find(CONTENT);
    ASSERT_NE(at, std::string::npos) << signer.name;
    altered.replace(at, other.size(), other);
    for (const auto& road : roads) {
      for (const Mode& mode : signer.modes) {
        const int spoilt = road.detached ? signer.spoiltDetached : signer.spoiltAttached;
        const int addsign = mode.addsign + (mode.target == Mode::SOUND    ? 1 - spoilt
                                            : mode.target == Mode::SPOILT ? spoilt
                                                                          : 0);
        SCOPED_TRACE(std::string(signer.name) + ", " + road.name + ", addsign " + std::to_string(addsign));
        std::string output;
        const std::string& envelope = road.detached ? signer.detached : signer.attached;
        EXPECT_EQ(road.add(envelope, CONTENT, addsign, &output), mode.covered);
        if (mode.covered == 0 && signer.verifies) {
          WriteFile(dir / "aggiunta.p7m", output);
          EXPECT_EQ(CmsVerify(dir / "aggiunta.p7m", road.detached ? document : ""), CONTENT);
        }
        EXPECT_EQ(road.add(road.detached ? envelope : altered, other, addsign, &output), mode.other);
        EXPECT_EQ(output, kept);
      }
    }
  }
  std::filesystem::remove(in);
  std::filesystem::remove(in + ".dati");
  std::filesystem::remove(out);
  EXPECT_EQ(WorkFiles(), (std::set<std::string>{"documento.txt", "altro.txt"}));
}

TEST_F(SignatureCreationTest, CounterSignaturesSignTheSignersSignatureValue) {
  Start();
  LoginAs("signer");
  const std::string signedFile = NewEnvelope("firmato.p7m", 0, false);
  LoginAs("qualified");
  // Twice: a second countersignature keeps the first.
  ASSERT_EQ(Sign(signedFile, work + "/controfirma1.p7m", 3, "", 0, 10), 0);
  ASSERT_EQ(Sign(work + "/controfirma1.p7m", work + "/controfirma2.p7m", 3, "", 0, 10), 0);
  const std::string out = work + "/controfirma2.p7m";
  EXPECT_EQ(CmsVerify(out), CONTENT);
  Pkcs7Ptr p7 = Load(out);
  ASSERT_TRUE(p7);
  ASSERT_EQ(SignerCount(p7.get()), 1);
  PKCS7_SIGNER_INFO* target = SignerOf(p7.get(), 0);
  const std::vector<std::string> counters = AttributeValues(target->unauth_attr, NID_pkcs9_countersignature);
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_TRUE(CertificateNames(p7.get()).count(CommonName("qualified")));
  EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 3);

  // Each countersignature is a signer over the target's signature value: put into a detached
  // envelope of its own with the certificates, openssl verifies it.
  WriteFile(dir / "signature-value.bin", Bytes(target->enc_digest));
  for (const std::string& der : counters) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7_SIGNER_INFO* counter = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(counter, nullptr);
    // Without CadesSign a countersignature has no signed attributes at all.
    EXPECT_EQ(AttributeCount(counter->auth_attr), 0);
    EXPECT_EQ(DigestOf(counter), "SHA256");
    Pkcs7Ptr holder(PKCS7_new());
    ASSERT_TRUE(PKCS7_set_type(holder.get(), NID_pkcs7_signed) && PKCS7_content_new(holder.get(), NID_pkcs7_data) &&
                PKCS7_set_detached(holder.get(), 1) && PKCS7_add_signer(holder.get(), counter));
    for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) PKCS7_add_certificate(holder.get(), sk_X509_value(p7->d.sign->cert, i));
    WriteFile(dir / "counter.p7s", Der(holder.get()));
    EXPECT_EQ(CmsVerify(dir / "counter.p7s", dir / "signature-value.bin"), Bytes(target->enc_digest));
  }

  // Only signers that exist can be countersigned; nothing is written otherwise.
  const std::set<std::string> before = WorkFiles();
  EXPECT_EQ(Sign(out, work + "/controfirma3.p7m", 3, "", 0, 11), 20105);
  EXPECT_EQ(WorkFiles(), before);
}

TEST_F(SignatureCreationTest, CounterSignatureUnderCadesSignCarriesItsAttributes) {
  Start("BaseConfig\\CadesSign#1\r\n");
  LoginAs("signer");
  const std::string signedFile = NewEnvelope("firmato.p7m", 0, true);
  LoginAs("qualified");
  ASSERT_EQ(Sign(signedFile, work + "/controfirma.p7s", 3, document.c_str(), 0, 10), 0);
  EXPECT_EQ(CmsVerify(work + "/controfirma.p7s", document), CONTENT);
  Pkcs7Ptr p7 = Load(work + "/controfirma.p7s");
  ASSERT_TRUE(p7);
  const std::vector<std::string> counters = AttributeValues(SignerOf(p7.get(), 0)->unauth_attr,
                                                            NID_pkcs9_countersignature);
  ASSERT_EQ(counters.size(), 1u);
  const auto* p = reinterpret_cast<const unsigned char*>(counters[0].data());
  PKCS7_SIGNER_INFO* counter = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(counters[0].size()));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(DigestOf(counter), "SHA256");
  // No contentType: a countersignature has none.
  EXPECT_EQ(AttributeNames(counter->auth_attr),
            (std::set<std::string>{"signingTime", "messageDigest", "id-smime-aa-signingCertificateV2"}));
  unsigned char expected[SHA256_DIGEST_LENGTH];
  const ASN1_OCTET_STRING* value = SignerOf(p7.get(), 0)->enc_digest;
  SHA256(ASN1_STRING_get0_data(value), ASN1_STRING_length(value), expected);
  EXPECT_EQ(Bytes(PKCS7_get_signed_attribute(counter, NID_pkcs9_messageDigest)->value.octet_string),
            std::string(reinterpret_cast<char*>(expected), sizeof expected));
  PKCS7_SIGNER_INFO_free(counter);
}

TEST_F(SignatureCreationTest, TimeStampsOnSignersAndCounterSigners) {
  TsaPeer tsa(SharedTestPki());
  library.AddPlugin(TEST_X509V_ENGINE_MODULE);  // passes every certificate, for the library's own opening
  Start();
  Tss()->server = tsa.TcpAddress();
  LoginAs("signer");
  const int nid = OBJ_sn2nid("id-smime-aa-timeStampToken");

  // A new signer with a time stamp over its signature value.
  const std::string stamped = NewEnvelope("marcata.p7m", 0, false, 1);
  EXPECT_EQ(CmsVerify(stamped), CONTENT);
  Pkcs7Ptr p7 = Load(stamped);
  ASSERT_TRUE(p7);
  std::vector<std::string> tokens = AttributeValues(SignerOf(p7.get(), 0)->unauth_attr, nid);
  ASSERT_EQ(tokens.size(), 1u);
  TsVerify(tokens[0], Bytes(SignerOf(p7.get(), 0)->enc_digest));
  EXPECT_EQ(Tss()->lastData.size(), static_cast<size_t>(ASN1_STRING_length(SignerOf(p7.get(), 0)->enc_digest)));

  // A time stamp added to an existing signer needs no key and no session, and a second one
  // takes the place of the first.
  Fn<decltype(&Logout)>("Logout")();
  Report report = NewReport();
  ASSERT_EQ(Sign(stamped, work + "/rimarcata.p7m", 0, "", 0, 20, 1, &report), 0);
  EXPECT_EQ(report.text, nullptr);  // no certificate was checked
  ASSERT_EQ(Sign(work + "/rimarcata.p7m", work + "/rimarcata2.p7m", 0, "", 0, 20), 0);
  EXPECT_EQ(CmsVerify(work + "/rimarcata2.p7m"), CONTENT);
  p7 = Load(work + "/rimarcata2.p7m");
  ASSERT_TRUE(p7);
  std::vector<std::string> restamped = AttributeValues(SignerOf(p7.get(), 0)->unauth_attr, nid);
  ASSERT_EQ(restamped.size(), 1u);
  EXPECT_NE(restamped[0], tokens[0]);
  TsVerify(restamped[0], Bytes(SignerOf(p7.get(), 0)->enc_digest));

  // A countersignature with a time stamp carries it itself.
  LoginAs("qualified");
  ASSERT_EQ(Sign(stamped, work + "/controfirma.p7m", 3, "", 1, 10), 0);
  p7 = Load(work + "/controfirma.p7m");
  ASSERT_TRUE(p7);
  const std::vector<std::string> counters =
      AttributeValues(SignerOf(p7.get(), 0)->unauth_attr, NID_pkcs9_countersignature);
  ASSERT_EQ(counters.size(), 1u);
  const auto* p = reinterpret_cast<const unsigned char*>(counters[0].data());
  PKCS7_SIGNER_INFO* counter = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(counters[0].size()));
  ASSERT_NE(counter, nullptr);
  std::vector<std::string> counterTokens = AttributeValues(counter->unauth_attr, nid);
  ASSERT_EQ(counterTokens.size(), 1u);
  TsVerify(counterTokens[0], Bytes(counter->enc_digest));
  PKCS7_SIGNER_INFO_free(counter);

  // The library's own opening verifies the signers, countersigners and tokens it made.
  auto open = Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile");
  for (const char* name : {"rimarcata2.p7m", "controfirma.p7m"}) {
    SCOPED_TRACE(name);
    Report opened = NewReport();
    EXPECT_EQ(open((work + "/" + name).c_str(), nullptr, 0, &opened.text), 0) << opened.str();
    EXPECT_NE(opened.str().find("<TSTTOKEN"), std::string::npos);
  }
}

// The document signed by the test PKI's signer, with a signing time an hour from now (a signer's
// clock ahead of the authority's), as a DER envelope at path.
void SignAheadOfTime(const std::string& document, const std::string& path) {
  auto load = [](const std::string& file, bool key) -> void* {
    BIO* in = BIO_new_file(file.c_str(), "r");
    void* object = key ? static_cast<void*>(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr))
                       : static_cast<void*>(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
    return object;
  };
  X509* cert = static_cast<X509*>(load(SharedTestPki().CertPem("signer"), false));
  EVP_PKEY* key = static_cast<EVP_PKEY*>(load(SharedTestPki().KeyPem("signer"), true));
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY);
  PKCS7_SIGNER_INFO* si = PKCS7_sign_add_signer(p7, cert, key, EVP_sha256(), PKCS7_NOSMIMECAP);
  ASN1_UTCTIME* ahead = ASN1_UTCTIME_adj(nullptr, time(nullptr), 0, 3600);
  ASSERT_EQ(PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, V_ASN1_UTCTIME, ahead), 1);
  BIO* content = BIO_new_file(document.c_str(), "rb");
  ASSERT_EQ(PKCS7_final(p7, content, PKCS7_BINARY), 1);
  BIO* out = BIO_new_file(path.c_str(), "wb");
  ASSERT_EQ(i2d_PKCS7_bio(out, p7), 1);
  BIO_free(out);
  BIO_free(content);
  PKCS7_free(p7);
  EVP_PKEY_free(key);
  X509_free(cert);
}

TEST_F(SignatureCreationTest, TimeStampFailuresWriteNothing) {
  TsaPeer tsa(SharedTestPki());
  Start();
  Tss()->server = tsa.TcpAddress();
  LoginAs("signer");
  const std::string signedFile = NewEnvelope("firmato.p7m", 0, false);
  const std::string signedAhead = work + "/firmato-avanti.p7m";
  SignAheadOfTime(document, signedAhead);
  const std::set<std::string> before = WorkFiles();
  const std::string out = work + "/uscita.p7m";
  constexpr long YEAR = 365 * 86400;
  struct Case {
    const char* what;
    bool engineEnabled;
    int engineResult;
    std::function<void()> serve;
    int result;
  } cases[] = {
      {"the authority cannot be reached", true, 20402, [] {}, 20402},
      {"no time-stamp engine", false, 0, [] {}, 1},
      // The engine's tokens come from the authority, which dates them as it likes.
      {"a token dated 3 years back", true, 0, [&] { tsa.ServeForged(-3 * YEAR); }, TSCLI_ERR_CLOCK},
      {"a token dated 10 years ahead", true, 0, [&] { tsa.ServeForged(10 * YEAR); }, TSCLI_ERR_CLOCK},
      {"a token of an authority whose certificate expired", true, 0, [&] { tsa.ServeForged(0, true, "expired"); },
       TSCLI_ERR_OUTSIDE_VALIDITY},
      // The request's SHA-256 bytes, named as a SHA-512/256 digest.
      {"a token whose imprint names another algorithm", true, 0,
       [&] { tsa.ServeForged(0, true, "", "2.16.840.1.101.3.4.2.6"); }, TSCLI_ERR_IMPRINT_MISMATCH},
      {"a token of a code-signing certificate", true, 0, [&] { tsa.ServeForged(0, true, "codesign"); },
       TSCLI_ERR_TSA_USAGE},
      {"a token of a time-stamping certificate for certificate signing", true, 0,
       [&] { tsa.ServeForged(0, true, "tsa-certsign"); }, TSCLI_ERR_TSA_USAGE},
      {"a token of a CA's time-stamping certificate", true, 0, [&] { tsa.ServeForged(0, true, "tsa-ca"); },
       TSCLI_ERR_TSA_USAGE},
      {"a token without a signing-certificate attribute", true, 0, [&] { tsa.ServeForged(0, true, "", "", false); },
       TSCLI_ERR_TSA_SIGNING_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tss()->enabled = c.engineEnabled;
    Tss()->result = c.engineResult;
    c.serve();
    EXPECT_EQ(Sign(document, out, 0, "", 1, 0), c.result);
    EXPECT_EQ(Sign(signedFile, out, 0, "", 0, 20), c.result);
    EXPECT_EQ(Sign(document, out, 2, "", 0, 0), c.result);
    EXPECT_EQ(WorkFiles(), before);
  }

  // A sound token made now is older than a signature that says it was made an hour from now.
  Tss()->enabled = true;
  Tss()->result = 0;
  tsa.ServeTimeStamps();
  EXPECT_EQ(Sign(signedAhead, out, 0, "", 0, 20), TSCLI_ERR_BEFORE_SIGNING);
  EXPECT_EQ(WorkFiles(), before);
  EXPECT_EQ(Sign(signedFile, out, 0, "", 0, 20), 0);
}

TEST_F(SignatureCreationTest, BareTimeStampTokenOfAFileOrBuffer) {
  TsaPeer tsa(SharedTestPki());
  Start();
  Tss()->server = tsa.TcpAddress();
  // No session is needed for a token.
  Report report = NewReport();
  const std::string out = work + "/documento.tsr";
  ASSERT_EQ(Sign(document, out, 2, "", 0, 0, 1, &report), 0);
  EXPECT_EQ(Tss()->lastLength, -1);  // the engine was given the file
  TsVerify(ReadFile(out), CONTENT);
  const std::string text = report.str();
  EXPECT_EQ(text.rfind("<TSTTOKEN icon=\"IDITSTAMP\"", 0), 0u) << text;
  EXPECT_NE(text.find("status=\"0\" level=\"0\""), std::string::npos) << text;
  EXPECT_NE(text.find(">" + std::to_string(strlen(CONTENT)) + "</LENGTH>"), std::string::npos) << text;
  EXPECT_NE(text.find("<TIMESTAMPTIME"), std::string::npos) << text;

  // From a buffer, back in a buffer.
  char* token = nullptr;
  int tokenLen = 0;
  ASSERT_EQ(Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(CONTENT, static_cast<int>(strlen(CONTENT)), &token,
                                                                  &tokenLen, 2, nullptr, 0, 0, 0, 0, 0, 1, nullptr, 1),
            0);
  TsVerify(std::string(token, tokenLen), CONTENT);
  Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(token);

  // As an m7m message: the document and the reply around the token.
  ASSERT_EQ(Sign(document, work + "/documento.m7m", 2, "", 0, 0, 5), 0);
  const std::string m7m = ReadFile(work + "/documento.m7m");
  EXPECT_NE(m7m.find("multipart/mixed"), std::string::npos);
  EXPECT_NE(m7m.find(CONTENT), std::string::npos);
}

TEST_F(SignatureCreationTest, FailedCertificateCheckStopsTheSignature) {
  library.AddPlugin(TEST_X509V_ENGINE_MODULE);
  Start();
  LoginAs("signer");
  auto* x509v = library.PluginScript<TestX509VScript>("TestX509VEngine.so", TEST_X509V_SCRIPT_EXPORT);
  ASSERT_NE(x509v, nullptr);
  const std::set<std::string> before = WorkFiles();
  const std::string out = work + "/firma.p7m";

  x509v->answerCount = 1;
  x509v->answers[0].result = 22001;
  Report report = NewReport();
  EXPECT_EQ(Sign(document, out, 0, "", 0, 0, 1, &report), 22001);
  // The check's report stays with the caller.
  EXPECT_EQ(report.str().rfind("<CERTIFICATE icon=\"IDICERT\"", 0), 0u);
  EXPECT_NE(report.str().find("status=\"1\""), std::string::npos) << report.str();
  EXPECT_EQ(WorkFiles(), before);

  // A passed check that found no CRL cannot give one to embed.
  x509v->answers[0].result = 0;
  EXPECT_EQ(Sign(document, out, 0, "", 0, 0, 1, nullptr, 1), 20124);
  EXPECT_EQ(WorkFiles(), before);

  // With a verification engine the passed check carries no warning.
  Report passed = NewReport();
  ASSERT_EQ(Sign(document, out, 0, "", 0, 0, 1, &passed), 0);
  EXPECT_NE(passed.str().find("status=\"0\""), std::string::npos) << passed.str();
}

TEST_F(SignatureCreationTest, WithCrlEmbedsTheCrlOfTheSignersCheck) {
  TsaPeer tsa(SharedTestPki());
  library.AddPlugin(TEST_X509V_ENGINE_MODULE);
  Start();
  Tss()->server = tsa.TcpAddress();
  LoginAs("signer");
  auto* x509v = library.PluginScript<TestX509VScript>("TestX509VEngine.so", TEST_X509V_SCRIPT_EXPORT);
  ASSERT_NE(x509v, nullptr);
  // The CRL the check found: the test CA's, made now.
  X509_CRL* crl = X509_CRL_new();
  {
    FILE* certFile = fopen(SharedTestPki().CertPem("ca").c_str(), "r");
    FILE* keyFile = fopen(SharedTestPki().KeyPem("ca").c_str(), "r");
    ASSERT_TRUE(certFile && keyFile);
    X509* ca = PEM_read_X509(certFile, nullptr, nullptr, nullptr);
    EVP_PKEY* caKey = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    fclose(certFile);
    fclose(keyFile);
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    X509_CRL_set1_lastUpdate(crl, now);
    ASN1_TIME_free(now);
    X509_CRL_sign(crl, caKey, EVP_sha256());
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
  auto CheckGives = [&](bool withCrl) {
    x509v->answerCount = 1;
    x509v->answers[0] = TestX509VAnswer{};
    x509v->answers[0].entryCount = 1;
    x509v->answers[0].entries[0] = TestRevocationEntry{"CRL", -1, 0, 0, 0, withCrl, crl};
  };
  auto EmbeddedCrls = [&](const std::string& file) {
    Pkcs7Ptr p7 = Load(file);
    int count = p7 ? sk_X509_CRL_num(p7->d.sign->crl) : -1;
    auto Der = [](X509_CRL* c) {
      unsigned char* der = nullptr;
      int length = i2d_X509_CRL(c, &der);
      std::string bytes(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
      OPENSSL_free(der);
      return bytes;
    };
    if (count == 1) {
        EXPECT_EQ(Der(sk_X509_CRL_value(p7->d.sign->crl, 0)), Der(crl));
    }
    return count;
  };

  CheckGives(true);
  const std::string signedFile = work + "/con-crl.p7m";
  ASSERT_EQ(Sign(document, signedFile, 0, "", 0, 0, 1, nullptr, 1), 0);
  EXPECT_EQ(EmbeddedCrls(signedFile), 1);
  EXPECT_EQ(CmsVerify(signedFile), CONTENT);

  // A time stamp on a signer checks that signer's certificate, with no session, and embeds its CRL.
  const std::string plain = NewEnvelope("semplice.p7m", 0, false);
  Fn<decltype(&Logout)>("Logout")();
  CheckGives(true);
  Report report = NewReport();
  const std::string stamped = work + "/marcata-con-crl.p7m";
  ASSERT_EQ(Sign(plain, stamped, 0, "", 0, 20, 1, &report, 1), 0);
  EXPECT_EQ(EmbeddedCrls(stamped), 1);
  EXPECT_EQ(report.str().rfind("<CERTIFICATE icon=\"IDICERT\"", 0), 0u) << report.str();
  // Without a CRL from the check, nothing is written.
  CheckGives(false);
  const std::set<std::string> before = WorkFiles();
  EXPECT_EQ(Sign(plain, work + "/senza.p7m", 0, "", 0, 20, 1, nullptr, 1), 20124);
  EXPECT_EQ(WorkFiles(), before);
  X509_CRL_free(crl);
}

TEST_F(SignatureCreationTest, RefusedPrivateKeyOperationGivesOne) {
  // A token of the login tests' engine that refuses every private-key operation.
  library.AddPlugin(LOGIN_TEST_ENGINE_MODULE);
  const std::string token = dir / "token";
  std::filesystem::create_directories(token);
  std::filesystem::copy_file(SharedTestPki().CertPem("signer"), token + "/01.cert.pem");
  std::filesystem::copy_file(SharedTestPki().KeyPem("signer"), token + "/01.key.pem");
  WriteFile(token + "/" LT_TOKEN_REFUSE_FILE, "1");
  Start();
  ASSERT_EQ(Fn<decltype(&Login)>("Login")(0, "LT_PSE_A", token.c_str(), "1234", nullptr), 0);
  const std::set<std::string> before = WorkFiles();
  Report report = NewReport();
  EXPECT_EQ(Sign(document, work + "/firma.p7m", 0, "", 0, 0, 1, &report), 1);
  EXPECT_NE(report.str().find("<CERTIFICATE"), std::string::npos);  // the check came first
  EXPECT_EQ(Sign(document, work + "/firma.p7m", 0, "detach", 0, 0), 1);
  EXPECT_EQ(WorkFiles(), before);
}

}  // namespace
