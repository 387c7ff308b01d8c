// Splits a PKCS#12 structure into key-and-certificate pairs and chain certificates.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <vector>

// What a file holds: the i-th key belongs to the i-th certificate; chain certificates have no key.
struct P12Contents {
  STACK_OF(X509)* certs = nullptr;
  std::vector<EVP_PKEY*> keys;
  STACK_OF(X509)* chain = nullptr;

  P12Contents() = default;
  P12Contents(const P12Contents&) = delete;
  P12Contents& operator=(const P12Contents&) = delete;
  ~P12Contents() { Clear(); }
  void Clear();
};

// Safe contents nested deeper than this, or more bags than this, are not read.
constexpr int P12_MAX_NESTING = 8;
constexpr int P12_MAX_BAGS = 4096;

// Reads every bag with password: a key is paired with the first certificate whose local key
// identifier equals its own, a key without one is dropped, and the certificates left over form
// the chain. False when a content, a key or a certificate cannot be read; OpenSSL's error queue
// then tells why.
bool ParsePkcs12(PKCS12* structure, const char* password, P12Contents* out);
