/*
 * Tests the certificate detail helpers. It checks how WriteCertificatePolicies renders the
 * certificatePolicies extension as labelled XML elements, and how ASN.1 integers and serial
 * numbers are printed. It also checks how CheckIssued, CompareNames and FindIssuerInChain decide
 * whether one certificate issued another. Certificates are built by MakeCert from openssl config
 * sections or loaded from the generated PKI by LoadPkiCert. Before each issuer test, the
 * IssuerSearchTest fixture makes a root and a leaf it issues, with fixed key identifiers.
 */
#include "library/signature/CertDetails.h"

#include "SignatureFixtures.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>
#include <vector>

namespace {

// Deleter for the integers made by BN_to_ASN1_INTEGER below, so each test case frees its own.
struct Asn1IntegerFree {
    void operator()(ASN1_INTEGER* value) const { ASN1_INTEGER_free(value); }
};
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Asn1IntegerFree>;

// An ASN.1 integer from hex digits, with a leading "-" for a negative one.
Asn1IntegerPtr Integer(const char* hex)
{
    BIGNUM* number = nullptr;
    // BN_hex2bn returns the number of characters it parsed, or 0 when the text is not hex, so a
    // malformed table entry is reported here.
    EXPECT_GT(BN_hex2bn(&number, hex), 0) << hex;
    Asn1IntegerPtr value(BN_to_ASN1_INTEGER(number, nullptr));
    // BN_to_ASN1_INTEGER builds a new integer from the bignum, so the bignum is no longer needed.
    BN_free(number);
    return value;
}

std::string Policies(const X509* cert, int* result = nullptr)
{
    std::string out;
    // WriteCertificatePolicies takes a non-const certificate. Its return code goes out only when
    // the caller asks for it.
    const int r = WriteCertificatePolicies(out, const_cast<X509*>(cert));
    if (result != nullptr)
        *result = r;
    return out;
}

X509Ptr PolicyCert(const std::string& config)
{
    X509NamePtr name = FixtureName("Policy Fixture");
    // Every policy certificate has the same subject and a null issuer, as the root of the issuer
    // tests does.
    return MakeCert(name.get(), nullptr, config);
}

// certificatePolicies with the one policy 1.2.3.4.5, qualified by one user notice: notice holds
// the lines of the notice's section, further the sections that they refer to.
std::string UserNoticeConfig(const std::string& notice, const std::string& further)
{
    // The sections nest as ext, pols, pol, quals, unotice. 1.3.6.1.5.5.7.2.2 is the user notice
    // qualifier. The notice lines land under the [notice] header, and the further sections follow
    // after them.
    return "[ext]\ncertificatePolicies = ASN1:SEQUENCE:pols\n"
           "[pols]\na = SEQUENCE:pol\n"
           "[pol]\nid = OID:1.2.3.4.5\nq = SEQUENCE:quals\n"
           "[quals]\nq1 = SEQUENCE:unotice\n"
           "[unotice]\nid = OID:1.3.6.1.5.5.7.2.2\nv = SEQUENCE:notice\n"
           "[notice]\n" +
           notice + further;
}

TEST(CertificatePoliciesTest, GeneratedQualifiedCertificate)
{
    X509Ptr cert = LoadPkiCert("qc");
    ASSERT_NE(cert, nullptr);
    int result = -1;
    // The expected text fixes the element order: policy OID, CPS URI, notice organization, notice
    // numbers joined by ", ", explicit text.
    EXPECT_EQ(Policies(cert.get(), &result),
              "<CPOID label=\"Certificate Policy n.1 OID:\">1.3.6.1.4.1.99999.1.1</CPOID>"
              "<CPSURI label=\"CPS\">https://ca.example.it/cps?lang=it/v=2</CPSURI>"
              "<CPNOTICEREF label=\"Organization\">Lumadex Test</CPNOTICEREF>"
              "<CPNOTICEREFINT label=\"Numbers\">1, 2, 3</CPNOTICEREFINT>"
              "<CPEXPTEXT label=\"Explicit Text\">Certificato qualificato di prova</CPEXPTEXT>");
    // 0 is the result when the extension was decoded and written.
    EXPECT_EQ(result, 0);
}

TEST(CertificatePoliciesTest, SeveralPoliciesKnownNamesAndUnknownQualifiers)
{
    // 2.5.29.32.0 (anyPolicy) is printed by its name. A qualifier with the unknown OID 1.2.3.4.6
    // comes out as CPSUNK carrying only its OID, and its value is not shown.
    X509Ptr cert = PolicyCert(
        "[ext]\ncertificatePolicies = ASN1:SEQUENCE:pols\n"
        "[pols]\na = SEQUENCE:any\nb = SEQUENCE:own\n"
        "[any]\nid = OID:2.5.29.32.0\n"
        "[own]\nid = OID:1.2.3.4.5\nq = SEQUENCE:quals\n"
        "[quals]\nq1 = SEQUENCE:odd\n"
        "[odd]\nid = OID:1.2.3.4.6\nv = UTF8:x\n");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Policies(cert.get()),
              "<CPOID label=\"Certificate Policy n.1 OID:\">X509v3 Any Policy</CPOID>"
              "<CPOID label=\"Certificate Policy n.2 OID:\">1.2.3.4.5</CPOID>"
              "<CPSUNK label=\"Unknown Qualifier\">1.2.3.4.6</CPSUNK>");
}

TEST(CertificatePoliciesTest, TextsAreEscapedAndConvertedToUtf8)
{
    // The explicit text is stored as BMPString and must come back as UTF-8 with its angle brackets
    // escaped. The organization's '&' becomes &amp;.
    X509Ptr cert = PolicyCert(UserNoticeConfig("ref = SEQUENCE:ref\ntext = FORMAT:UTF8,BMPSTRING:Perché <firma>\n",
                                               "[ref]\norg = UTF8:Rossi & Bianchi\nnums = SEQUENCE:nums\n"
                                               "[nums]\nn = INTEGER:7\n"));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Policies(cert.get()),
              "<CPOID label=\"Certificate Policy n.1 OID:\">1.2.3.4.5</CPOID>"
              "<CPNOTICEREF label=\"Organization\">Rossi &amp; Bianchi</CPNOTICEREF>"
              "<CPNOTICEREFINT label=\"Numbers\">7</CPNOTICEREFINT>"
              "<CPEXPTEXT label=\"Explicit Text\">Perché &lt;firma&gt;</CPEXPTEXT>");
}

TEST(CertificatePoliciesTest, NoticeNumbersThatDoNotFitAreLeftOut)
{
    std::string numbers;
    // 300 notice numbers, each with 7 digits, far more than fit in the list's room.
    for (int i = 0; i < 300; ++i)
        numbers += "n" + std::to_string(i) + " = INTEGER:1000000\n";
    X509Ptr cert = PolicyCert(
        UserNoticeConfig("ref = SEQUENCE:ref\n", "[ref]\norg = UTF8:Ente\nnums = SEQUENCE:nums\n[nums]\n" + numbers));
    ASSERT_NE(cert, nullptr);
    const std::string out = Policies(cert.get());
    const std::string open = "<CPNOTICEREFINT label=\"Numbers\">";
    const size_t start = out.find(open);
    const size_t end = out.find("</CPNOTICEREFINT>");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The list is the text between the opening and the closing tag.
    const std::string list = out.substr(start + open.size(), end - start - open.size());
    // 113 numbers of 7 digits joined by ", " fill 1015 of the 1023 characters; the 114th would not fit.
    EXPECT_EQ(list.size(), 113u * 7 + 112 * 2);
    // Whole numbers, separated by ", ", are kept.
    EXPECT_EQ(list.substr(0, 18), "1000000, 1000000, ");
    // The list ends on a digit, so no separator is left dangling after the last number that fit.
    EXPECT_EQ(list.back(), '0');
}

TEST(CertificatePoliciesTest, MissingOrUndecodableExtensionWritesNothing)
{
    // No extension, and two extensions that do not decode as policies. Each must write nothing and
    // return 1 rather than 0.
    const char* configs[] = {"[ext]\n", "[ext]\ncertificatePolicies = DER:0500\n",
                             "[ext]\ncertificatePolicies = DER:3003020101\n"};
    for (const char* config : configs) {
        X509Ptr cert = PolicyCert(config);
        ASSERT_NE(cert, nullptr);
        int result = -1;
        EXPECT_EQ(Policies(cert.get(), &result), "") << config;
        EXPECT_EQ(result, 1) << config;
    }
}

struct IntegerCase {
    const char* hex;
    const char* printed;
    const char* decimal;
};

// Up to 4 bytes, an integer prints as decimal with its hex in parentheses. Longer ones print as
// colon-separated bytes with a trailing space and a "(Negative)" prefix when below zero. The
// decimal column always holds the full value, e.g. 0x1234567890 is 78187493520.
const IntegerCase INTEGER_CASES[] = {
    {"1234", "4660 (0x1234)", "4660"},
    {"FF", "255 (0xff)", "255"},
    {"0", "0 (0x0)", "0"},
    {"-5", "-5 (-0x5)", "-5"},
    // 4 bytes with the high bit set are large positive serials, not negative numbers.
    {"80000000", "2147483648 (0x80000000)", "2147483648"},
    {"FFFFFFFF", "4294967295 (0xffffffff)", "4294967295"},
    {"1234567890", "12:34:56:78:90 ", "78187493520"},
    {"-0100000000", "(Negative)01:00:00:00:00 ", "-4294967296"},
    {"0102030405060708090A0B0C0D0E0F10", "01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10 ",
     "1339673755198158349044581307228491536"},
};

TEST(IntegerTextTest, PrintsLikeTheTimeStampInformationAndInFullDecimal)
{
    for (const IntegerCase& c : INTEGER_CASES) {
        Asn1IntegerPtr value = Integer(c.hex);
        ASSERT_NE(value, nullptr);
        // out starts as "x" to show that PrintAsn1Integer appends rather than replaces.
        std::string out = "x";
        PrintAsn1Integer(value.get(), out);
        EXPECT_EQ(out, std::string("x") + c.printed) << c.hex;
        EXPECT_EQ(SerialNumberText(value.get()), c.decimal) << c.hex;
    }
    std::string out;
    // A null integer writes nothing and gives an empty serial text.
    PrintAsn1Integer(nullptr, out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(SerialNumberText(nullptr), "");
}

TEST(IntegerTextTest, SerialAboveThirtyTwoBitsOfTheGeneratedCertificate)
{
    X509Ptr cert = LoadPkiCert("qc");
    ASSERT_NE(cert, nullptr);
    // The qc certificate's 5-byte serial gives the same decimal as the 1234567890 row of the
    // table.
    EXPECT_EQ(SerialNumberText(X509_get0_serialNumber(cert.get())), "78187493520");
}

// A small hierarchy with explicit key identifiers (20 bytes, as openssl wants them for keyid
// copies): "Root" (key id 0101...) issues "Leaf" (key id 0A0A...).
// "subjectKeyIdentifier = " with 20 bytes of the given hex byte.
std::string KeyId(const char* hexByte)
{
    std::string id;
    // 20 copies of the two-digit byte make a 20-byte id, e.g. "01" gives 0101…01.
    for (int i = 0; i < 20; ++i)
        id += hexByte;
    return "subjectKeyIdentifier = " + id + "\n";
}

class IssuerSearchTest : public ::testing::Test {
protected:
    // keyCertSign is what the NO_CERT_SIGN case lacks.
    static constexpr const char* CA_EXTENSIONS =
        "basicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n";

    void SetUp() override
    {
        rootName = FixtureName("Root");
        // The root has a null issuer, as in the self-signed case. The leaf, serial 1001, copies
        // the root's key id into its authority key identifier.
        root = MakeCert(rootName.get(), nullptr, "[ext]\n" + KeyId("01") + CA_EXTENSIONS);
        leaf = MakeCert(FixtureName("Leaf").get(), root.get(),
                        "[ext]\n" + KeyId("0A") + "authorityKeyIdentifier = keyid\n", "1001");
        ASSERT_NE(root, nullptr);
        ASSERT_NE(leaf, nullptr);
    }

    // Another certificate named "Root", as a chain may hold several.
    X509Ptr RootLike(const std::string& extensions, const std::string& serial = "01", const X509* issuer = nullptr)
    {
        // Same name as the root, so only the key id, serial, issuer or key usage can tell the two
        // apart.
        return MakeCert(rootName.get(), issuer, "[ext]\n" + extensions, serial);
    }

    X509NamePtr rootName;
    X509Ptr root;
    X509Ptr leaf;
};

TEST_F(IssuerSearchTest, CheckIssuedTellsWhyACandidateIsRefused)
{
    // A CA under another name, used only as the issuer of otherIssuer.
    X509Ptr otherOther = MakeCert(FixtureName("Other CA").get(), nullptr, "[ext]\n" + KeyId("0F"));
    X509Ptr otherKey = RootLike(KeyId("02") + CA_EXTENSIONS);
    // Certified by the leaf's own key: a cross-certificate pointing back.
    X509Ptr cross = MakeCert(rootName.get(), leaf.get(),
                             "[ext]\n" + KeyId("01") + "authorityKeyIdentifier = keyid\n" +
                                 CA_EXTENSIONS);
    X509Ptr noCertSign = RootLike(KeyId("01") + "keyUsage = critical, digitalSignature\n");
    X509Ptr noKeyUsage = RootLike(KeyId("01"));
    // The leaf names its issuer by issuer name and serial too: "Root" with serial 01, whose own
    // issuer is "Root".
    X509Ptr leafBySerial = MakeCert(FixtureName("Leaf").get(), root.get(),
                                    "[ext]\n" + KeyId("0B") + "authorityKeyIdentifier = keyid, issuer:always\n");
    // Same key id as the root, so these two fail only on the issuer and serial that leafBySerial
    // records: otherSerial has serial 02, and otherIssuer has another issuer.
    X509Ptr otherSerial = RootLike(KeyId("01") + CA_EXTENSIONS, "02");
    X509Ptr otherIssuer = RootLike(KeyId("01") + CA_EXTENSIONS, "01", otherOther.get());
    // An authority key identifier that does not decode says nothing either way.
    X509Ptr unreadableAkid =
        MakeCert(FixtureName("Leaf").get(), root.get(), "[ext]\nauthorityKeyIdentifier = DER:0500\n");

    struct Case {
        const char* name;
        X509* issuer;
        X509* subject;
        int expected;
    } cases[] = {
        {"root issued leaf", root.get(), leaf.get(), ISSUER_CHECK_OK},
        {"self-signed root", root.get(), root.get(), ISSUER_CHECK_OK},
        {"leaf did not issue itself", leaf.get(), leaf.get(), ISSUER_CHECK_NAME_MISMATCH},
        {"other key of the same name", otherKey.get(), leaf.get(), ISSUER_CHECK_KEY_ID_MISMATCH},
        {"cross-certificate", cross.get(), leaf.get(), ISSUER_CHECK_KEY_ID_MISMATCH},
        {"key usage without keyCertSign", noCertSign.get(), leaf.get(), ISSUER_CHECK_NO_CERT_SIGN},
        {"no key usage at all", noKeyUsage.get(), leaf.get(), ISSUER_CHECK_OK},
        {"issuer and serial match", root.get(), leafBySerial.get(), ISSUER_CHECK_OK},
        {"other serial", otherSerial.get(), leafBySerial.get(), ISSUER_CHECK_ISSUER_SERIAL_MISMATCH},
        {"other issuer of the issuer", otherIssuer.get(), leafBySerial.get(), ISSUER_CHECK_ISSUER_SERIAL_MISMATCH},
        {"unreadable authority key identifier", root.get(), unreadableAkid.get(), ISSUER_CHECK_OK},
        {"null issuer", nullptr, leaf.get(), ISSUER_CHECK_NAME_MISMATCH},
    };
    // Every certificate is checked before the cases are run, so none of the calls below gets a
    // null made by a failed MakeCert.
    for (X509* made : {otherOther.get(), otherKey.get(), cross.get(), noCertSign.get(), noKeyUsage.get(),
                       leafBySerial.get(), otherSerial.get(), otherIssuer.get(), unreadableAkid.get()})
        ASSERT_NE(made, nullptr);
    for (const Case& c : cases)
        EXPECT_EQ(CheckIssued(c.issuer, c.subject), c.expected) << c.name;
}

TEST_F(IssuerSearchTest, NamesOfDifferentStringTypesMatchAsTheSuiteComparesThem)
{
    X509Ptr ca = LoadPkiCert("ca");
    ASSERT_NE(ca, nullptr);
    // The generated CA's name is in PrintableString; a subject that names it in UTF8String, with
    // other case and blanks, is still its certificate.
    X509NamePtr utf8Name = MakeName({{"C", V_ASN1_UTF8STRING, "IT"},
                                     {"O", V_ASN1_UTF8STRING, "LUMADEX test"},
                                     {"OU", V_ASN1_UTF8STRING, "Certification  Service"},
                                     {"CN", V_ASN1_UTF8STRING, " Lumadex Test CA"}});
    X509Ptr subject = MakeCert(FixtureName("Utf8 Subject").get(), ca.get(), "[ext]\nauthorityKeyIdentifier = keyid\n",
                               "05", utf8Name.get());
    ASSERT_NE(subject, nullptr);
    // The raw DER of the two names differs, yet CompareNames treats them as equal. So the
    // comparison is not byte by byte: it allows another string type, case and blanks.
    const unsigned char* der[2];
    size_t length[2];
    ASSERT_TRUE(X509_NAME_get0_der(X509_get_issuer_name(subject.get()), &der[0], &length[0]));
    ASSERT_TRUE(X509_NAME_get0_der(X509_get_subject_name(ca.get()), &der[1], &length[1]));
    EXPECT_NE(std::string(reinterpret_cast<const char*>(der[0]), length[0]),
              std::string(reinterpret_cast<const char*>(der[1]), length[1]));
    EXPECT_EQ(CompareNames(X509_get_issuer_name(subject.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(CheckIssued(ca.get(), subject.get()), ISSUER_CHECK_OK);

    // The generated signer certificate, issued by the same CA, must be accepted too.
    X509Ptr signer = LoadPkiCert("signer");
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(CheckIssued(ca.get(), signer.get()), ISSUER_CHECK_OK);
}

TEST_F(IssuerSearchTest, FindIssuerInChainTakesTheFirstAcceptedCandidate)
{
    X509Ptr otherKey = RootLike(KeyId("02") + CA_EXTENSIONS);
    X509Ptr rootAgain = RootLike(KeyId("01") + CA_EXTENSIONS);

    // The stack only points at the certificates. sk_X509_free below frees the stack alone, and the
    // fixture and locals keep ownership.
    auto chainOf = [](std::vector<X509*> certs) {
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (X509* cert : certs)
            sk_X509_push(chain, cert);
        return chain;
    };
    struct Case {
        const char* name;
        std::vector<X509*> chain;
        X509* expected;
    } cases[] = {
        {"the certificate itself, then its issuer", {leaf.get(), root.get()}, root.get()},
        {"refused candidates are passed over", {otherKey.get(), leaf.get(), root.get()}, root.get()},
        {"first of two accepted", {rootAgain.get(), root.get()}, rootAgain.get()},
        {"no issuer in the chain", {leaf.get(), otherKey.get()}, nullptr},
        {"empty chain", {}, nullptr},
    };
    // The leaf in the chain is passed over because it did not issue itself, and refused candidates
    // are skipped. Among accepted ones the first in the chain wins, as rootAgain does over root.
    for (const Case& c : cases) {
        STACK_OF(X509)* chain = chainOf(c.chain);
        EXPECT_EQ(FindIssuerInChain(leaf.get(), chain), c.expected) << c.name;
        sk_X509_free(chain);
    }
    // A null chain is handled like an empty one: no issuer.
    EXPECT_EQ(FindIssuerInChain(leaf.get(), nullptr), nullptr);
}

}  // namespace
