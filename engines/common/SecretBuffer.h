// A fixed buffer for a PIN, PUK or password, wiped when it goes.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>

template <std::size_t N>
struct SecretBuffer {
  char text[N] = {};
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { OPENSSL_cleanse(text, sizeof text); }
};
