/*
 * Converts ASN.1 UTCTime and GeneralizedTime values into seconds since the epoch and into a short
 * display text, reading the string's digits directly rather than through library time parsers.
 * TextOf exposes the bytes and length as a TimeText, whose digit helpers check every position
 * against the length. Each public entry point settles the year (four digits, or two through
 * UtcYear) and passes the position after it to SecondsFrom or WriteTime. A failure gives 0 or
 * "Valore errato". LocalTimeWithDst stands apart and only asks the C library whether daylight
 * saving applies.
 */
#include "engines/common/Asn1Time.h"

#include <cstdio>
#include <ctime>

namespace {

// Italian month abbreviations, indexed by month - 1.
constexpr const char* MONTH_NAMES[12] = {"Gen", "Feb", "Mar", "Apr", "Mag", "Giu",
                                         "Lug", "Ago", "Set", "Ott", "Nov", "Dic"};
constexpr const char* WRONG_VALUE = "Valore errato";

// A view of the bytes, not owned; the defaults describe an empty text, so a null time makes every
// digit check fail.
struct TimeText {
    const char* text = "";
    int length = 0;

    // The length check comes first, so asking for a digit past the end gives false instead of
    // reading beyond the string.
    bool IsDigit(int pos) const { return pos < length && text[pos] >= '0' && text[pos] <= '9'; }
    bool AllDigits(int from, int count) const
    {
        for (int i = from; i < from + count; ++i)
            if (!IsDigit(i))
                return false;
        return true;
    }
    // Caller has checked that the digits are there.
    int Number(int pos, int digits) const
    {
        int value = 0;
        for (int i = 0; i < digits; ++i)
            value = value * 10 + (text[pos + i] - '0');
        return value;
    }
};

TimeText TextOf(const ASN1_STRING* time)
{
    TimeText t;
    if (time != nullptr && ASN1_STRING_get0_data(time) != nullptr) {
        t.text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
        t.length = ASN1_STRING_length(time);
    }
    return t;
}

int UtcYear(int twoDigits)
{
    // Two digits 49 give 2049, and 50 give 1950.
    return twoDigits < 50 ? 2000 + twoDigits : 1900 + twoDigits;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day)
{
    // January and February are counted as months 10 and 11 of the year before, so a leap day falls
    // at the end of its counting year.
    year -= month <= 2 ? 1 : 0;
    // Blocks of 400 years; subtracting 399 makes the division round down for negative years.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // The day of the year counted from March: for May the index is 2, and (153 * 2 + 2) / 5 = 61,
    // the days of March and April.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 is the number of days in 400 years; for the epoch day itself, era * 146097 + dayOfEra
    // comes to 719468, so the result is 0.
    return era * 146097 + dayOfEra - 719468;
}

// Reads MMDDHHMM[SS][.fff][Z|+HHMM|-HHMM] from pos on; the year is already known.
int64_t SecondsFrom(const TimeText& t, int year, int pos, bool allowFraction)
{
    // The month, day, hour and minute are required; seconds are optional.
    if (!t.AllDigits(pos, 8))
        return 0;
    int month = t.Number(pos, 2);
    int day = t.Number(pos + 2, 2);
    int hour = t.Number(pos + 4, 2);
    int minute = t.Number(pos + 6, 2);
    pos += 8;
    int second = 0;
    if (t.AllDigits(pos, 2)) {
        second = t.Number(pos, 2);
        pos += 2;
    }
    // A second of 60 is let through for a leap second. The day is only checked against 1 to 31.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;

    // Time-stamp tokens carry fractions of a second; the moment they mean is the whole second.
    if (allowFraction && pos < t.length && (t.text[pos] == '.' || t.text[pos] == ',')) {
        ++pos;
        if (!t.IsDigit(pos))
            return 0;
        while (t.IsDigit(pos))
            ++pos;
    }

    int64_t offsetMinutes = 0;
    // Both 'Z' and the end of the text mean UTC. Any characters after 'Z' or after the four offset
    // digits are not checked.
    if (pos < t.length && t.text[pos] != 'Z') {
        char sign = t.text[pos];
        if ((sign != '+' && sign != '-') || !t.AllDigits(pos + 1, 4))
            return 0;
        // For UTCTime a fraction is not skipped, so its '.' reaches this check and the time reads
        // as 0.
        offsetMinutes = t.Number(pos + 1, 2) * 60 + t.Number(pos + 3, 2);
        if (sign == '-')
            offsetMinutes = -offsetMinutes;
    }

    int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Subtracting the offset gives UTC: noon at "+0100" is 11:00 UTC.
    return seconds - offsetMinutes * 60;
}

char* WriteText(char* buffer, int size, const char* text)
{
    // A null buffer or a size of 0 writes nothing; otherwise snprintf cuts the text to size - 1
    // characters and terminates it.
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
    return buffer;
}

char* WriteTime(char* buffer, int size, const TimeText& t, int year, int pos)
{
    // Only the month is range-checked here, because it indexes MONTH_NAMES; the day, hour and
    // minute are printed as written.
    int month = t.Number(pos, 2);
    if (month < 1 || month > 12)
        return WriteText(buffer, size, WRONG_VALUE);
    int day = t.Number(pos + 2, 2);
    int hour = t.Number(pos + 4, 2);
    int minute = t.Number(pos + 6, 2);
    int second = t.AllDigits(pos + 8, 2) ? t.Number(pos + 8, 2) : 0;
    // Safe to index because the callers have required at least 10 characters.
    bool gmt = t.text[t.length - 1] == 'Z';

    char text[64];
    std::snprintf(text, sizeof text, "%s %02d %02d:%02d:%02d %d%s", MONTH_NAMES[month - 1], day, hour,
                  minute, second, year, gmt ? " GMT" : "");
    return WriteText(buffer, size, text);
}

}  // namespace

int64_t GeneralizedTimeToTime(const ASN1_GENERALIZEDTIME* time)
{
    TimeText t = TextOf(time);
    // Four year digits are needed; the month and the rest start at position 4.
    if (!t.AllDigits(0, 4))
        return 0;
    // All four digits: "99991231235959Z" (no set expiry) must not become 2099.
    return SecondsFrom(t, t.Number(0, 4), 4, true);
}

int64_t UtcTimeToTime(const ASN1_UTCTIME* time)
{
    TimeText t = TextOf(time);
    if (!t.AllDigits(0, 2))
        return 0;
    // Fractions are not allowed in a UTCTime.
    return SecondsFrom(t, UtcYear(t.Number(0, 2)), 2, false);
}

int64_t Asn1TimeToTime(const ASN1_TIME* time)
{
    if (time == nullptr)
        return 0;
    // Any other string type gives 0, as does a null time.
    switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME:
        return UtcTimeToTime(time);
    case V_ASN1_GENERALIZEDTIME:
        return GeneralizedTimeToTime(time);
    default:
        return 0;
    }
}

char* FormatGeneralizedTime(const ASN1_GENERALIZEDTIME* time, char* buffer, int size)
{
    TimeText t = TextOf(time);
    // YYYYMMDDHHMM must all be digits; the seconds may be missing.
    if (t.length < 12 || !t.AllDigits(0, 12))
        return WriteText(buffer, size, WRONG_VALUE);
    return WriteTime(buffer, size, t, t.Number(0, 4), 4);
}

char* FormatUtcTime(const ASN1_UTCTIME* time, char* buffer, int size)
{
    TimeText t = TextOf(time);
    // YYMMDDHHMM must all be digits; the seconds may be missing.
    if (t.length < 10 || !t.AllDigits(0, 10))
        return WriteText(buffer, size, WRONG_VALUE);
    return WriteTime(buffer, size, t, UtcYear(t.Number(0, 2)), 2);
}

char* FormatAsn1Time(const ASN1_TIME* time, char* buffer, int size)
{
    // A null time gets type -1, which matches neither branch and falls through to "Valore errato".
    int type = time != nullptr ? ASN1_STRING_type(time) : -1;
    if (type == V_ASN1_UTCTIME)
        return FormatUtcTime(time, buffer, size);
    if (type == V_ASN1_GENERALIZEDTIME)
        return FormatGeneralizedTime(time, buffer, size);
    return WriteText(buffer, size, WRONG_VALUE);
}

int64_t LocalTimeWithDst(int64_t seconds)
{
    time_t moment = static_cast<time_t>(seconds);
    struct tm local {};
    // If the time cannot be converted, the seconds come back unchanged.
    if (localtime_r(&moment, &local) == nullptr)
        return seconds;
    // The shift is always one hour, whatever the actual daylight-saving offset is; tm_isdst of 0,
    // or negative for unknown, leaves the value as it is.
    return local.tm_isdst > 0 ? seconds + 3600 : seconds;
}
