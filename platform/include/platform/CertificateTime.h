// A certificate's validity times as the suite shows them to its users.
#pragma once
#include <openssl/asn1.h>

#include <string>

namespace platform {

// Day/month/year and the time, in UTC said plainly ("05/01/2026 10:20:30 UTC"); "Valore errato"
// for a time that cannot be read.
std::string CertificateTimeText(const ASN1_TIME* time);

}  // namespace platform
