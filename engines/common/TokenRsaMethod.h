// The RSA method of a token engine: OpenSSL's software public operations, with the token's own
// private encryption, decryption and signature.
#pragma once

#include <openssl/types.h>

using TokenPrivateOperation = int (*)(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                                      int padding);
using TokenSignOperation = int (*)(int type, const unsigned char* digest, unsigned int digestLength,
                                   unsigned char* signature, unsigned int* signatureLength, const RSA* rsa);

// A new method named name; null when OpenSSL cannot make it. The caller keeps it for the life of
// the process (keys may hold it).
RSA_METHOD* CreateTokenRsaMethod(const char* name, TokenPrivateOperation privateEncrypt,
                                 TokenPrivateOperation privateDecrypt, TokenSignOperation sign);
