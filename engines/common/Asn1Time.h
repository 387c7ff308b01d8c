// ASN.1 times (UTCTime, GeneralizedTime) as seconds and as the Italian display text.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>

// Seconds since 1970-01-01 UTC. The text's zone ("Z", a "+HHMM"/"-HHMM" offset, or none, taken
// as UTC) is applied; a fraction of a second is dropped. A time that cannot be read, or an ASN.1
// type other than UTCTime and GeneralizedTime, gives 0.
int64_t Asn1TimeToTime(const ASN1_TIME* time);
int64_t GeneralizedTimeToTime(const ASN1_GENERALIZEDTIME* time);
// Two-digit years below 50 are 20YY, the others 19YY.
int64_t UtcTimeToTime(const ASN1_UTCTIME* time);

// "Gen 05 10:20:30 2009 GMT": the fields as written in the time, " GMT" only when it ends in
// "Z"; "Valore errato" when the date cannot be read. Cut to size - 1 characters and terminated.
char* FormatAsn1Time(const ASN1_TIME* time, char* buffer, int size);
char* FormatGeneralizedTime(const ASN1_GENERALIZEDTIME* time, char* buffer, int size);
char* FormatUtcTime(const ASN1_UTCTIME* time, char* buffer, int size);

// seconds, plus 3600 when daylight saving time is in force here at that moment.
int64_t LocalTimeWithDst(int64_t seconds);
