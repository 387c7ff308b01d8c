// Owners of the OpenSSL objects the engine passes between its steps, and of its passwords.
#pragma once

#include <openssl/crypto.h>
#include <openssl/pkcs12.h>

#include <memory>

#include "engines/common/SecretBuffer.h"
#include "engines/p12/P12Codes.h"

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct SafesFree {
  void operator()(STACK_OF(PKCS7)* s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG)* s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using Safes = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// A password buffer of the engine's size, wiped when it goes.
using Secret = SecretBuffer<P12_PASSWORD_SIZE>;
