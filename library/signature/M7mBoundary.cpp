#include "library/signature/M7mBoundary.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "library/signature/MimeEnvelope.h"

namespace {

bool Holds(const void* bytes, size_t length, const std::string& text) {
  return memmem(bytes, length, text.data(), text.size()) != nullptr;
}

}  // namespace

M7mBoundary::M7mBoundary() : fixed_(M7M_BOUNDARY) {
  // Within the 70 characters a boundary may have.
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return;
  static const char digits[] = "0123456789ABCDEF";
  alternative_ = fixed_ + "_";
  for (unsigned char byte : random) {
    alternative_ += digits[byte >> 4];
    alternative_ += digits[byte & 15];
  }
}

void M7mBoundary::See(const unsigned char* bytes, size_t length) {
  // What spans the end of the last piece and the start of this one, then this one.
  const size_t keep = std::max(fixed_.size(), alternative_.size()) - 1;
  std::string across = tail_;
  across.append(reinterpret_cast<const char*>(bytes), std::min(length, keep));
  const auto look = [this](const void* seen, size_t size) {
    holdsFixed_ = holdsFixed_ || Holds(seen, size, fixed_);
    holdsAlternative_ = holdsAlternative_ || (!alternative_.empty() && Holds(seen, size, alternative_));
  };
  look(across.data(), across.size());
  look(bytes, length);
  if (length >= keep) {
    tail_.assign(reinterpret_cast<const char*>(bytes) + length - keep, keep);
  } else {
    tail_ = across.substr(across.size() - std::min(across.size(), keep));
  }
}

std::string M7mBoundary::Chosen() const {
  if (!holdsFixed_) return fixed_;
  return holdsAlternative_ ? std::string() : alternative_;
}
