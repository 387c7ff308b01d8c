/*
 * Checks the conversion of ASN.1 UTCTime and GeneralizedTime values to Unix seconds, their Italian
 * text form and the summer-time adjustment of local time. TimeOf builds a string of the chosen
 * type holding arbitrary text, so table-driven cases can feed malformed times and expect 0 or
 * "Valore errato". One test cross-checks every test certificate's validity bounds against
 * OpenSSL's own parser. ScopedTimeZone swaps TZ around the summer-time test so the result does not
 * depend on the machine's zone.
 */
#include "engines/common/Asn1Time.h"

#include "TestCerts.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Deleter for Asn1Ptr, so each built time is freed with ASN1_STRING_free when the test drops it.
struct Asn1StringFree {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
using Asn1Ptr = std::unique_ptr<ASN1_STRING, Asn1StringFree>;

// A time of the given ASN.1 type holding text as it is, unchecked, as a foreign file may.
Asn1Ptr TimeOf(int type, const std::string& text)
{
    Asn1Ptr time(ASN1_STRING_type_new(type));
    // ASN1_STRING_set copies the bytes without checking them against the time grammar, which is
    // what lets the cases below hold month 13 or stray letters.
    ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
    return time;
}

constexpr int64_t JAN_5_2009_102030 = 1231150830;

struct SecondsCase {
    const char* text;
    int64_t expected;
};

TEST(UtcTimeToTime, ReadsFieldsZoneAndCentury)
{
    // Offsets are subtracted to reach UTC, so 11:20:30+0100 and 09:20:30-0100 both give 10:20:30.
    // Text without a zone is read as UTC, and a missing seconds field counts as 00, hence 30 less.
    // Two-digit years 49 and 50 fall on either side of the century switch, into 2049 and 1950.
    const std::vector<SecondsCase> cases = {
        {"090105102030Z", JAN_5_2009_102030},
        {"090105112030+0100", JAN_5_2009_102030},
        {"090105092030-0100", JAN_5_2009_102030},
        {"090105102030", JAN_5_2009_102030},
        {"0901051020Z", JAN_5_2009_102030 - 30},
        {"490101000000Z", 2493072000},
        {"500101000000Z", -631152000},
        // Unreadable: 0, never a moment built from garbage.
        {"991301000000Z", 0},
        {"090105102030X", 0},
        {"090105102030+01", 0},
        {"0901051", 0},
        {"", 0},
    };
    for (const SecondsCase& c : cases)
        EXPECT_EQ(UtcTimeToTime(TimeOf(V_ASN1_UTCTIME, c.text).get()), c.expected) << c.text;
}

TEST(GeneralizedTimeToTime, ReadsFourDigitYearsFractionsAndZones)
{
    // Fractions after '.' or ',' are dropped but need at least one digit, so "102030.Z" is
    // rejected. A value with hours only, or with month 13, also gives 0, while year 9999 is still
    // read.
    const std::vector<SecondsCase> cases = {
        {"20090105102030Z", JAN_5_2009_102030},
        {"20090105112030+0100", JAN_5_2009_102030},
        // A time-stamp token's time: the fraction is dropped, the zone still applies.
        {"20090105102030.123Z", JAN_5_2009_102030},
        {"20090105112030,5+0100", JAN_5_2009_102030},
        {"19500101000000Z", -631152000},
        {"21000101000000Z", 4102444800},
        {"99991231235959Z", 253402300799},
        {"20090105102030.Z", 0},
        {"2009010510Z", 0},
        {"20091305102030Z", 0},
    };
    for (const SecondsCase& c : cases)
        EXPECT_EQ(GeneralizedTimeToTime(TimeOf(V_ASN1_GENERALIZEDTIME, c.text).get()), c.expected) << c.text;
}

TEST(Asn1TimeToTime, DispatchesOnTheType)
{
    EXPECT_EQ(Asn1TimeToTime(TimeOf(V_ASN1_UTCTIME, "090105102030Z").get()), JAN_5_2009_102030);
    EXPECT_EQ(Asn1TimeToTime(TimeOf(V_ASN1_GENERALIZEDTIME, "20090105102030Z").get()), JAN_5_2009_102030);
    // Any type other than the two time types gives 0, as does a null pointer.
    EXPECT_EQ(Asn1TimeToTime(TimeOf(V_ASN1_OCTET_STRING, "090105102030Z").get()), 0);
    EXPECT_EQ(Asn1TimeToTime(nullptr), 0);
}

TEST(Asn1TimeToTime, AgreesWithOpenSslOnEveryTestCertificate)
{
    for (const std::string& kind : PkiCertKinds()) {
        X509Ptr cert = LoadPkiCert(kind);
        ASSERT_NE(cert, nullptr);
        // Both validity bounds of each certificate. ASN1_TIME_to_tm fills the fields as UTC and
        // timegm turns them into seconds without the local zone, so the two results must agree
        // exactly.
        for (const ASN1_TIME* time : {X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())}) {
            struct tm fields {};
            ASSERT_EQ(ASN1_TIME_to_tm(time, &fields), 1);
            EXPECT_EQ(Asn1TimeToTime(time), static_cast<int64_t>(timegm(&fields))) << kind;
        }
    }
}

struct FormatCase {
    int type;
    const char* text;
    const char* expected;
};

TEST(FormatAsn1Time, ShowsItalianTextOrValoreErrato)
{
    constexpr int UTC = V_ASN1_UTCTIME;
    constexpr int GEN = V_ASN1_GENERALIZEDTIME;
    // The text is "Mon DD HH:MM:SS YYYY" with an Italian three-letter month. A value without
    // seconds prints :00 and a GeneralizedTime fraction is dropped. Month 00, month 13, a
    // non-digit or a short value gives "Valore errato".
    const std::vector<FormatCase> cases = {
        {UTC, "090105102030Z", "Gen 05 10:20:30 2009 GMT"},
        {UTC, "490101000000Z", "Gen 01 00:00:00 2049 GMT"},
        {UTC, "500101000000Z", "Gen 01 00:00:00 1950 GMT"},
        {UTC, "0901051020Z", "Gen 05 10:20:00 2009 GMT"},
        // Fields as written; the suffix only for "Z".
        {UTC, "090105112030+0100", "Gen 05 11:20:30 2009"},
        {UTC, "991301000000Z", "Valore errato"},
        {UTC, "990001000000Z", "Valore errato"},
        {UTC, "09010510a0Z", "Valore errato"},
        {UTC, "090105102", "Valore errato"},
        {GEN, "20090105102030Z", "Gen 05 10:20:30 2009 GMT"},
        {GEN, "20090105102030.25Z", "Gen 05 10:20:30 2009 GMT"},
        {GEN, "200901051020", "Gen 05 10:20:00 2009"},
        {GEN, "99991231235959Z", "Dic 31 23:59:59 9999 GMT"},
        {GEN, "20091305102030Z", "Valore errato"},
        {GEN, "20090a05102030Z", "Valore errato"},
        {GEN, "2009010510Z", "Valore errato"},
        {V_ASN1_OCTET_STRING, "090105102030Z", "Valore errato"},
    };
    for (const FormatCase& c : cases) {
        char text[64];
        // Filling with 'X' makes a missing terminator show up in EXPECT_STREQ, and the call must
        // also return the buffer it was given.
        std::memset(text, 'X', sizeof text);
        EXPECT_EQ(FormatAsn1Time(TimeOf(c.type, c.text).get(), text, sizeof text), text);
        EXPECT_STREQ(text, c.expected) << c.text;
    }
    char text[64];
    EXPECT_STREQ(FormatAsn1Time(nullptr, text, sizeof text), "Valore errato");
}

TEST(FormatAsn1Time, NamesEveryMonth)
{
    const char* months[] = {"Gen", "Feb", "Mar", "Apr", "Mag", "Giu", "Lug", "Ago", "Set", "Ott", "Nov", "Dic"};
    for (int month = 1; month <= 12; ++month) {
        char utc[16];
        std::snprintf(utc, sizeof utc, "09%02d01000000Z", month);
        char text[64];
        FormatUtcTime(TimeOf(V_ASN1_UTCTIME, utc).get(), text, sizeof text);
        EXPECT_EQ(std::string(text), std::string(months[month - 1]) + " 01 00:00:00 2009 GMT");
    }
}

// With size 5, four characters and the terminator fit, giving "Gen ". With 4 the error text is cut
// to "Val", and size 0 writes nothing, not even a terminator.
TEST(FormatAsn1Time, CutsToTheBuffer)
{
    Asn1Ptr time = TimeOf(V_ASN1_UTCTIME, "090105102030Z");
    char text[8];
    std::memset(text, 'X', sizeof text);
    FormatAsn1Time(time.get(), text, 5);
    EXPECT_STREQ(text, "Gen ");
    FormatAsn1Time(TimeOf(V_ASN1_UTCTIME, "bad").get(), text, 4);
    EXPECT_STREQ(text, "Val");
    text[0] = 'X';
    FormatAsn1Time(time.get(), text, 0);
    EXPECT_EQ(text[0], 'X');
}

TEST(FormatAsn1Time, ShowsTheCaValidityEndInGeneralizedTime)
{
    X509Ptr ca = LoadPkiCert("ca");
    ASSERT_NE(ca, nullptr);
    // The CA's notAfter lies in 2060, past the 1950–2049 span a two-digit UTCTime year can hold.
    // It must therefore be GeneralizedTime, and the formatter has to read four-digit years.
    const ASN1_TIME* notAfter = X509_get0_notAfter(ca.get());
    EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_GENERALIZEDTIME);
    char text[64];
    EXPECT_STREQ(FormatAsn1Time(notAfter, text, sizeof text), "Dic 31 23:59:59 2060 GMT");
}

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
public:
    // The old value is kept only when TZ was set, and tzset makes the C library reread the zone
    // after setenv.
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        // Puts back the saved value, or removes TZ when it was unset, then rereads the zone so
        // later tests see the original one.
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty means TZ was absent, which differs from TZ set to an empty string.
    std::optional<std::string> previous_;
};

TEST(LocalTimeWithDst, AddsAnHourOnlyUnderSummerTime)
{
    constexpr int64_t JULY_1_2020_NOON = 1593604800;
    constexpr int64_t JANUARY_15_2020_NOON = 1579089600;
    {
        // A POSIX zone one hour east of UTC with summer time from the last Sunday of March to the
        // last Sunday of October. LocalTimeWithDst adds 3600 in July and nothing in January, so it
        // adds the summer hour only, not the standard offset.
        ScopedTimeZone rome("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(LocalTimeWithDst(JULY_1_2020_NOON), JULY_1_2020_NOON + 3600);
        EXPECT_EQ(LocalTimeWithDst(JANUARY_15_2020_NOON), JANUARY_15_2020_NOON);
    }
    {
        // A zone with no summer time adds nothing even in July.
        ScopedTimeZone utc("UTC0");
        EXPECT_EQ(LocalTimeWithDst(JULY_1_2020_NOON), JULY_1_2020_NOON);
    }
}

}  // namespace
