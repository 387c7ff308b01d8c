// The one place of this module that uses a deprecated OpenSSL call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engines/common/LegacyRipemd160.h"

#include <openssl/opensslconf.h>
#if !defined(OPENSSL_NO_RMD160) && !defined(OPENSSL_NO_DEPRECATED_3_0)
#include <openssl/ripemd.h>
#endif

bool LegacyRipemd160(const unsigned char* data, size_t length, unsigned char* digest)
{
#if !defined(OPENSSL_NO_RMD160) && !defined(OPENSSL_NO_DEPRECATED_3_0)
    // The low-level routine is built into libcrypto and needs no provider.
    return RIPEMD160(data, length, digest) != nullptr;
#else
    return false;
#endif
}
