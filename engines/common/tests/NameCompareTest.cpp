/*
 * Tests CompareX509Names on pairs of names built with MakeName. It checks the sign of the result
 * and, when tracing is asked for, the one level-4 log line that names which part differed. The
 * fixture installs CaptureTrace as the module log sink for each test and removes it afterwards.
 * The two string comparers used for entry values, the canonical one and the case-blind IA5 one,
 * get their own tables of cases with exact results.
 */
#include "engines/common/NameCompare.h"

#include "engines/common/ModuleLog.h"

#include "TestCerts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Trace {
    int level;
    int code;
    std::string text;
};

// Filled by CaptureTrace and cleared in SetUp and before each call, so each check sees only that
// call's lines.
std::vector<Trace> g_traces;

void CaptureTrace(int level, int code, const char* text)
{
    g_traces.push_back({level, code, text});
}

class NameCompare : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_traces.clear();
        SetModuleLogSink(CaptureTrace);
    }
    // Clears the sink so tests outside the fixture do not append here.
    void TearDown() override { SetModuleLogSink(nullptr); }
};

int Sign(int value)
{
    // Reduces a comparison to -1, 0 or 1, since only the sign of a name comparison is checked: 7
    // gives 1, -3 gives -1.
    return (value > 0) - (value < 0);
}

struct NamePairCase {
    const char* label;
    std::vector<NameEntry> a;
    std::vector<NameEntry> b;
    int sign;           // of the result
    const char* trace;  // the reason traced, or null when equal
};

constexpr int PRINTABLE = V_ASN1_PRINTABLESTRING;
constexpr int UTF8 = V_ASN1_UTF8STRING;
constexpr int IA5 = V_ASN1_IA5STRING;
constexpr int BMP = V_ASN1_BMPSTRING;

TEST_F(NameCompare, ComparesEntryByEntryAndTracesTheReason)
{
    // PrintableString against UTF8String, or two PrintableStrings, compare ignoring case and blank
    // runs, and emailAddress ignores case; other UTF8String and IA5String values must match
    // exactly. Different string types, entry counts, value lengths, RDN grouping or attribute
    // types each produce their own reason word. The "last entry decides first" row gives 1 from CN
    // "B" against "A" although C "IT" sorts before "ZZ", so entries are compared from the end.
    const std::vector<NamePairCase> cases = {
        {"same name", {{"C", PRINTABLE, "IT"}, {"CN", UTF8, "Anna"}}, {{"C", PRINTABLE, "IT"}, {"CN", UTF8, "Anna"}}, 0,
         nullptr},
        {"PrintableString and UTF8String: case and blanks ignored",
         {{"CN", PRINTABLE, "Test User"}},
         {{"CN", UTF8, "test   user "}},
         0,
         nullptr},
        {"two PrintableStrings: case and blanks ignored",
         {{"O", PRINTABLE, "LUMADEX  TEST"}},
         {{"O", PRINTABLE, " Lumadex Test"}},
         0,
         nullptr},
        {"emailAddress without regard to case",
         {{"emailAddress", IA5, "Anna.Bianchi@Example.IT"}},
         {{"emailAddress", IA5, "anna.bianchi@example.it"}},
         0,
         nullptr},
        {"BMPString against PrintableString", {{"CN", BMP, Bmp("Test User")}}, {{"CN", PRINTABLE, "Test User"}}, 1,
         "type"},
        {"entry count", {{"C", PRINTABLE, "IT"}, {"CN", UTF8, "Anna"}}, {{"CN", UTF8, "Anna"}}, 1, "number"},
        {"UTF8String values of different length", {{"CN", UTF8, "Rossi"}}, {{"CN", UTF8, "Rossini"}}, -1, "length"},
        {"UTF8String content", {{"CN", UTF8, "Rossi"}}, {{"CN", UTF8, "Rosso"}}, -1, "content"},
        {"UTF8String is case sensitive", {{"CN", UTF8, "rossi"}}, {{"CN", UTF8, "Rossi"}}, 1, "content"},
        {"IA5String other than emailAddress is case sensitive",
         {{"DC", IA5, "Example"}},
         {{"DC", IA5, "example"}},
         -1,
         "content"},
        {"the last entry decides first",
         {{"C", PRINTABLE, "IT"}, {"CN", UTF8, "B"}},
         {{"C", PRINTABLE, "ZZ"}, {"CN", UTF8, "A"}},
         1,
         "content"},
        {"multi-valued RDN against two RDNs",
         {{"GN", UTF8, "Anna"}, {"SN", UTF8, "Bianchi", true}},
         {{"GN", UTF8, "Anna"}, {"SN", UTF8, "Bianchi"}},
         -1,
         "set"},
        {"same values under different attribute types", {{"CN", UTF8, "x"}}, {{"O", UTF8, "x"}}, -1, "object type"},
    };
    for (const NamePairCase& c : cases) {
        X509NamePtr a = MakeName(c.a);
        X509NamePtr b = MakeName(c.b);
        g_traces.clear();
        // Traced only when the names differ, as exactly one line with level 4, code 0 and the
        // reason word appended to a fixed prefix.
        EXPECT_EQ(Sign(CompareX509Names(a.get(), b.get(), true)), c.sign) << c.label;
        if (c.trace == nullptr) {
            EXPECT_TRUE(g_traces.empty()) << c.label;
        } else {
            ASSERT_EQ(g_traces.size(), 1u) << c.label;
            EXPECT_EQ(g_traces[0].level, 4) << c.label;
            EXPECT_EQ(g_traces[0].code, 0) << c.label;
            EXPECT_EQ(g_traces[0].text, std::string("Name compare different entry ") + c.trace) << c.label;
        }

        g_traces.clear();
        // The same comparison without the flag must give the same sign and log nothing.
        EXPECT_EQ(Sign(CompareX509Names(a.get(), b.get(), false)), c.sign) << c.label;
        EXPECT_TRUE(g_traces.empty()) << c.label << ": traced without the trace flag";
    }
}

TEST_F(NameCompare, MatchesTheCaInPrintableStringWithItsUtf8Form)
{
    X509Ptr ca = LoadPkiCert("ca");
    X509Ptr signer = LoadPkiCert("signer");
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(signer, nullptr);
    const X509_NAME* caName = X509_get_subject_name(ca.get());

    // The signer's issuer matches the CA's subject, while the signer's own subject differs from
    // it.
    EXPECT_EQ(CompareX509Names(X509_get_issuer_name(signer.get()), caName, true), 0);
    EXPECT_NE(CompareX509Names(X509_get_subject_name(signer.get()), caName, false), 0);

    X509NamePtr utf8 = MakeName({{"C", PRINTABLE, "IT"},
                                 {"O", UTF8, "lumadex test"},
                                 {"OU", UTF8, "Certification  Service"},
                                 {"CN", UTF8, "LUMADEX TEST CA"}});
    // Checked both ways, since the canonical match must not depend on which name holds the
    // PrintableString values.
    EXPECT_EQ(CompareX509Names(caName, utf8.get(), true), 0);
    EXPECT_EQ(CompareX509Names(utf8.get(), caName, true), 0);
    EXPECT_TRUE(g_traces.empty());
}

TEST_F(NameCompare, NullNames)
{
    X509NamePtr name = MakeName({{"CN", UTF8, "x"}});
    // Two nulls are equal, and a null sorts before any name.
    EXPECT_EQ(CompareX509Names(nullptr, nullptr, true), 0);
    EXPECT_LT(CompareX509Names(nullptr, name.get(), true), 0);
    EXPECT_GT(CompareX509Names(name.get(), nullptr, true), 0);
}

struct Asn1StringFree {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
using Asn1Ptr = std::unique_ptr<ASN1_STRING, Asn1StringFree>;

Asn1Ptr StringOf(const std::string& text)
{
    Asn1Ptr s(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
    ASN1_STRING_set(s.get(), text.data(), static_cast<int>(text.size()));
    return s;
}

struct StringPairCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(CompareAsn1StringsCanonical, IgnoresCaseAndBlankRuns)
{
    // Blank runs, tabs included, count as one blank, and edge blanks are dropped. The result is
    // the difference of the first differing bytes, 'c' - 'd' = -1. When one text is a prefix of
    // the other it is the length difference: "a b c" against "a b" gives 5 - 3 = 2. Bytes above
    // 0x7F are compared raw: 0x92 - 0xB2 = -32.
    const std::vector<StringPairCase> cases = {
        {"Test User", "  test   user ", 0},
        {"A\tB", "a b", 0},
        {"", "   ", 0},
        {"abc", "abd", 'c' - 'd'},
        // A blank only matches a blank: "ab" is not "a b".
        {"ab", "a b", 'b' - ' '},
        {"abc", "ab", 1},
        {"ab", "abc", -1},
        {"a b c", "a b", 2},
        // Only ASCII letters are folded.
        {"NICOL\xC3\x92", "nicol\xC3\xB2", 0x92 - 0xB2},
    };
    for (const StringPairCase& c : cases)
        EXPECT_EQ(CompareAsn1StringsCanonical(StringOf(c.a).get(), StringOf(c.b).get()), c.expected)
            << "'" << c.a << "' vs '" << c.b << "'";
}

TEST(CompareIA5NoCase, ComparesLengthThenBytesWithoutCase)
{
    // Length decides first, so "ab" against "abc" and "a b" against "a  b" give -1 without blanks
    // being folded. Equal lengths compare bytes ignoring case: 'd' - 'c' = 1.
    const std::vector<StringPairCase> cases = {
        {"Anna@Example.IT", "anna@example.it", 0},
        {"ab", "abc", -1},
        {"abd", "ABC", 'd' - 'c'},
        {"a b", "a  b", -1},
        {"", "", 0},
    };
    for (const StringPairCase& c : cases)
        EXPECT_EQ(CompareIA5NoCase(StringOf(c.a).get(), StringOf(c.b).get()), c.expected)
            << "'" << c.a << "' vs '" << c.b << "'";
}

}  // namespace
