// ASN.1 integers (serial numbers) as the time-stamp information and the certificate details
// show them.
#pragma once

#include <openssl/asn1.h>

#include <string>

// Appends the integer as the time-stamp information shows it: up to 4 bytes "4660 (0x1234)"
// ("-5 (-0x5)" when negative); longer values as lowercase hex pairs "01:02:...:ff " (a blank after
// the last), after "(Negative)" when negative. Nothing for a null value.
void PrintAsn1Integer(const ASN1_INTEGER* value, std::string& out);
