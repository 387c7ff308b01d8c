/*
 * Formats an ASN.1 time as day/month/year and time followed by "UTC", adding 1 to tm_mon and 1900
 * to tm_year; a null or unconvertible time gives a fixed error text.
 */
#include "platform/CertificateTime.h"

#include <cstdio>
#include <ctime>

namespace platform {

std::string CertificateTimeText(const ASN1_TIME* time) {
  struct tm t {};
  if (!time || ASN1_TIME_to_tm(time, &t) != 1) return "Valore errato";
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d UTC", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace platform
