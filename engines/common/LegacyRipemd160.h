// RIPEMD-160 for OpenSSL 3.0 releases whose default provider lacks it (before 3.0.7) when the
// legacy provider is not loaded either.
#pragma once

#include <cstddef>

// Writes the 20-byte digest; false when this OpenSSL has no RIPEMD-160 at all.
bool LegacyRipemd160(const unsigned char* data, size_t length, unsigned char* digest);
