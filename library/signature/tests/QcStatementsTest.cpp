/*
 * Checks that ReadQcInfo, DecodeQcStatements and DecodeSubjectDirectoryAttributes fill a QcInfo
 * record from a certificate's qcStatements and subjectDirectoryAttributes extensions. One
 * parameterized suite loads certificates from the test PKI. Another builds certificates from
 * extensions written in OpenSSL configuration syntax, covering currencies, exponents, oversized
 * amounts, wrong shapes, repeated statements and dates of birth. Every case is compared field by
 * field with ExpectInfo. Further tests check that the decoders clear a stale record, accept null
 * arguments, and that a QC_STATEMENT survives duplication.
 */
#include "library/signature/QcStatements.h"

#include "SignatureFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// The fields a case states; the record must match all of them.
struct Expected {
    int qcPresent;
    int qcCritical;
    int compliance;
    int sscd;
    int retentionYears;
    double limitAmount;
    const char* currency;
    int dirAttrsPresent;
    int dirAttrsCritical;
    const char* dateOfBirth;
};

void ExpectInfo(const QcInfo& info, const Expected& e)
{
    // Strings are compared with EXPECT_STREQ, so the record must hold empty strings, not null
    // pointers, where nothing was decoded.
    EXPECT_EQ(info.qcPresent, e.qcPresent);
    EXPECT_EQ(info.qcCritical, e.qcCritical);
    EXPECT_EQ(info.compliance, e.compliance);
    EXPECT_EQ(info.sscd, e.sscd);
    EXPECT_EQ(info.retentionYears, e.retentionYears);
    EXPECT_DOUBLE_EQ(info.limitAmount, e.limitAmount);
    EXPECT_STREQ(info.currency, e.currency);
    EXPECT_EQ(info.dirAttrsPresent, e.dirAttrsPresent);
    EXPECT_EQ(info.dirAttrsCritical, e.dirAttrsCritical);
    EXPECT_STREQ(info.dateOfBirth, e.dateOfBirth);
}

// What the decoders must leave for a certificate without either extension: every flag and number 0
// and both strings empty.
constexpr Expected NOTHING = {0, 0, 0, 0, 0, 0, "", 0, 0, ""};

struct PkiCase {
    const char* kind;
    Expected expected;
};
// Lets GoogleTest print a failing case by its certificate kind instead of its raw bytes.
void PrintTo(const PkiCase& c, std::ostream* os)
{
    *os << c.kind;
}

// The qualified certificates of the test PKI (make_qc in make-test-pki.sh). "qc" carries a QcType
// statement beside the four classic ones, which must not hide them.
const PkiCase PKI_CASES[] = {
    {"qc", {1, 0, 1, 1, 20, 10000, "EUR", 1, 0, "Gen 01 00:00:00 1970 GMT"}},
    {"qc-numeric", {1, 1, 1, 0, 10, 500, "978", 1, 0, "Mar 15 00:00:00 2051 GMT"}},
    {"qc-minimal", {1, 0, 1, 1, 0, 0, "", 0, 0, ""}},
    {"qualified", NOTHING},
    {"ca", NOTHING},
};

class QcStatementsPkiTest : public ::testing::TestWithParam<PkiCase> {};

TEST_P(QcStatementsPkiTest, DecodesGeneratedCertificate)
{
    X509Ptr cert = LoadPkiCert(GetParam().kind);
    ASSERT_NE(cert, nullptr);
    ExpectInfo(ReadQcInfo(cert.get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QcStatementsPkiTest, ::testing::ValuesIn(PKI_CASES),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so the hyphens of kinds like "qc-numeric" become
                             // underscores.
                             std::string name = info.param.kind;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// Extensions written in openssl's configuration syntax; [qcs] is the qcStatements sequence.
struct FixtureCase {
    const char* name;
    const char* config;
    Expected expected;
};
void PrintTo(const FixtureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Worked cases: "EURO" is cut to "EUR". 12345 with exponent -2 gives 123.45. The number 97800
// becomes the currency "978", and 1 with exponent 3 gives 1000.
const FixtureCase FIXTURE_CASES[] = {
    {"AlphabeticCurrencyCutToThree",
     "[ext]\nqcStatements = ASN1:SEQUENCE:qcs\n"
     "[qcs]\ns = SEQUENCE:lv\n"
     "[lv]\nid = OID:0.4.0.1862.1.2\nv = SEQUENCE:mv\n"
     "[mv]\nc = PRINTABLESTRING:EURO\na = INTEGER:10000\ne = INTEGER:0\n",
     {1, 0, 0, 0, 0, 10000, "EUR", 0, 0, ""}},
    {"NegativeExponent",
     "[ext]\nqcStatements = ASN1:SEQUENCE:qcs\n"
     "[qcs]\ns = SEQUENCE:lv\n"
     "[lv]\nid = OID:0.4.0.1862.1.2\nv = SEQUENCE:mv\n"
     "[mv]\nc = INTEGER:840\na = INTEGER:12345\ne = INTEGER:-2\n",
     {1, 0, 0, 0, 0, 123.45, "840", 0, 0, ""}},
    {"NumericCurrencyCutToThree",
     "[ext]\nqcStatements = ASN1:SEQUENCE:qcs\n"
     "[qcs]\ns = SEQUENCE:lv\n"
     "[lv]\nid = OID:0.4.0.1862.1.2\nv = SEQUENCE:mv\n"
     "[mv]\nc = INTEGER:97800\na = INTEGER:1\ne = INTEGER:3\n",
     {1, 0, 0, 0, 0, 1000, "978", 0, 0, ""}},
    // An amount no 64-bit number holds is not shown as some smaller limit.
    {"AmountTooLargeIsIgnored",
     "[ext]\nqcStatements = ASN1:SEQUENCE:qcs\n"
     "[qcs]\ns = SEQUENCE:lv\n"
     "[lv]\nid = OID:0.4.0.1862.1.2\nv = SEQUENCE:mv\n"
     "[mv]\nc = PRINTABLESTRING:EUR\na = INTEGER:0x0100000000000000000000\ne = INTEGER:0\n",
     {1, 0, 0, 0, 0, 0, "", 0, 0, ""}},
    {"ExtensionThatDoesNotDecodeStillCounts",
     "[ext]\nqcStatements = critical,DER:0500\n",
     {1, 1, 0, 0, 0, 0, "", 0, 0, ""}},
    {"TruncatedStatementListRecognisesNothing",
     "[ext]\nqcStatements = DER:3010300606040004\n",
     {1, 0, 0, 0, 0, 0, "", 0, 0, ""}},
    // Information of the wrong shape leaves that statement unread, and only that one.
    {"WrongShapesAreSkipped",
     "[ext]\nqcStatements = ASN1:SEQUENCE:qcs\n"
     "[qcs]\nrp = SEQUENCE:rp\nlv = SEQUENCE:lv\nlv2 = SEQUENCE:lv2\nc = SEQUENCE:c\n"
     "[rp]\nid = OID:0.4.0.1862.1.3\nv = UTF8:venti\n"
     "[lv]\nid = OID:0.4.0.1862.1.2\nv = INTEGER:100\n"
     "[lv2]\nid = OID:0.4.0.1862.1.2\nv = SEQUENCE:mv\n"
     "[mv]\nc = PRINTABLESTRING:EUR\na = INTEGER:100\n"
     "[c]\nid = OID:0.4.0.1862.1.1\n",
     {1, 0, 1, 0, 0, 0, "", 0, 0, ""}},
    {"UnknownStatementsBesideKnownOnes",
     "[ext]\nqcStatements = ASN1:SEQUENCE:qcs\n"
     "[qcs]\npds = SEQUENCE:pds\nsscd = SEQUENCE:sscd\nsem = SEQUENCE:sem\n"
     "[pds]\nid = OID:0.4.0.1862.1.5\nv = SEQUENCE:pdslist\n"
     "[pdslist]\np = SEQUENCE:pdsloc\n"
     "[pdsloc]\nurl = IA5STRING:https://ca.example.it/pds\nlang = PRINTABLESTRING:it\n"
     "[sscd]\nid = OID:0.4.0.1862.1.4\n"
     "[sem]\nid = OID:0.4.0.194121.1.2\nv = SEQUENCE:semid\n"
     "[semid]\no = OID:0.4.0.194121.1.2\n",
     {1, 0, 0, 1, 0, 0, "", 0, 0, ""}},
    {"RepeatedStatementKeepsTheLast",
     "[ext]\nqcStatements = ASN1:SEQUENCE:qcs\n"
     "[qcs]\na = SEQUENCE:rp5\nb = SEQUENCE:rp7\n"
     "[rp5]\nid = OID:0.4.0.1862.1.3\nv = INTEGER:5\n"
     "[rp7]\nid = OID:0.4.0.1862.1.3\nv = INTEGER:7\n",
     {1, 0, 0, 0, 7, 0, "", 0, 0, ""}},
    {"DateOfBirthAfterOtherAttributes",
     "[ext]\nsubjectDirectoryAttributes = critical,ASN1:SEQUENCE:sda\n"
     "[sda]\npob = SEQUENCE:pob\ndob = SEQUENCE:dob\n"
     "[pob]\nt = OID:1.3.6.1.5.5.7.9.2\nv = SET:pobv\n"
     "[pobv]\np = UTF8:Roma\n"
     "[dob]\nt = OID:1.3.6.1.5.5.7.9.1\nv = SET:dobv\n"
     "[dobv]\nd = GENERALIZEDTIME:19801231235958Z\n",
     {0, 0, 0, 0, 0, 0, "", 1, 1, "Dic 31 23:59:58 1980 GMT"}},
    {"DateOfBirthAsUtcTimeIsNotShown",
     "[ext]\nsubjectDirectoryAttributes = ASN1:SEQUENCE:sda\n"
     "[sda]\ndob = SEQUENCE:dob\n"
     "[dob]\nt = OID:1.3.6.1.5.5.7.9.1\nv = SET:dobv\n"
     "[dobv]\nd = UTCTIME:800101000000Z\n",
     {0, 0, 0, 0, 0, 0, "", 1, 0, ""}},
    // dateOfBirth 19701301000000Z: a month 13 that no time parser would write.
    {"DateOfBirthWithWrongMonth",
     "[ext]\nsubjectDirectoryAttributes = "
     "DER:301F301D06082B060105050709013111180F31393730313330313030303030305A\n",
     {0, 0, 0, 0, 0, 0, "", 1, 0, "Valore errato"}},
    {"DirectoryAttributesThatDoNotDecode",
     "[ext]\nsubjectDirectoryAttributes = DER:3003020101\n",
     {0, 0, 0, 0, 0, 0, "", 1, 0, ""}},
    {"NoExtensions", "[ext]\n", NOTHING},
};

class QcStatementsFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(QcStatementsFixtureTest, Decodes)
{
    X509NamePtr name = FixtureName("QC Fixture");
    // The certificate is built with the case's extensions only, so nothing but its config can
    // affect the decoded record.
    X509Ptr cert = MakeCert(name.get(), nullptr, GetParam().config);
    ASSERT_NE(cert, nullptr);
    ExpectInfo(ReadQcInfo(cert.get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, QcStatementsFixtureTest, ::testing::ValuesIn(FIXTURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QcStatementsTest, DecodeZeroesAStaleRecordFirst)
{
    QcInfo info;
    // The 0x5A fill stands for a reused record; afterwards no field may keep it, so the two
    // decoders together clear the record, strings included.
    std::memset(&info, 0x5A, sizeof info);
    X509NamePtr name = FixtureName("QC Fixture");
    X509Ptr cert = MakeCert(name.get(), nullptr, "[ext]\n");
    ASSERT_NE(cert, nullptr);

    DecodeQcStatements(cert.get(), &info);
    DecodeSubjectDirectoryAttributes(cert.get(), &info);

    ExpectInfo(info, NOTHING);
}

TEST(QcStatementsTest, NullArgumentsAreHarmless)
{
    QcInfo info;
    // With a null certificate the record is still reset to NOTHING. With a null record both calls
    // must simply return.
    DecodeQcStatements(nullptr, &info);
    DecodeSubjectDirectoryAttributes(nullptr, &info);
    ExpectInfo(info, NOTHING);
    DecodeQcStatements(nullptr, nullptr);
    DecodeSubjectDirectoryAttributes(nullptr, nullptr);
}

TEST(QcStatementsTest, StatementRoundTripsThroughDer)
{
    // The copy must be a real one (OpenSSL's dup macro is not usable from C++, so it is written
    // by hand) and the accessor must find the period in it.
    QC_STATEMENT* statement = QC_STATEMENT_new();
    ASSERT_NE(statement, nullptr);
    statement->statementId = OBJ_txt2obj("0.4.0.1862.1.3", 1);
    statement->statementInfo = ASN1_TYPE_new();
    ASN1_INTEGER* years = ASN1_INTEGER_new();
    ASN1_INTEGER_set(years, 30);
    ASN1_TYPE_set(statement->statementInfo, V_ASN1_INTEGER, years);

    QC_STATEMENT* copy = QC_STATEMENT_dup(statement);
    ASSERT_NE(copy, nullptr);
    // The retention period must come back as 30 from the copy. The limit accessor must return
    // null, as this statement carries no limit. Freeing both the copy and the original relies on
    // each owning its own data.
    const ASN1_INTEGER* period = QcStatementRetentionPeriod(copy);
    ASSERT_NE(period, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(period), 30);
    EXPECT_EQ(QcStatementLimitValue(copy), nullptr);

    QC_STATEMENT_free(copy);
    QC_STATEMENT_free(statement);
}

}  // namespace
