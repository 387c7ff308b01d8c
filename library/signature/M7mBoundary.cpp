#include "library/signature/M7mBoundary.h"

#include <openssl/rand.h>

#include "library/signature/MimeEnvelope.h"

namespace {

// The fixed boundary followed by 16 random hexadecimal digits, within the 70 characters a boundary
// may have; empty when no random bytes can be had.
std::string DrawnBoundary() {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return std::string();
  static const char digits[] = "0123456789ABCDEF";
  std::string boundary = M7M_BOUNDARY "_";
  for (unsigned char byte : random) {
    boundary += digits[byte >> 4];
    boundary += digits[byte & 15];
  }
  return boundary;
}

}  // namespace

M7mBoundary::M7mBoundary() : alternative_(DrawnBoundary()), fixed_(M7M_BOUNDARY), drawn_(alternative_) {}

void M7mBoundary::See(const unsigned char* bytes, size_t length) {
  fixed_.See(bytes, length);
  drawn_.See(bytes, length);
}

std::string M7mBoundary::Chosen() const {
  if (!fixed_.Found()) return M7M_BOUNDARY;
  return drawn_.Found() || alternative_.empty() ? std::string() : alternative_;
}
