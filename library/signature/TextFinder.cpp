#include "library/signature/TextFinder.h"

#include <algorithm>
#include <cstring>

void TextFinder::See(const unsigned char* bytes, size_t length) {
  if (found_ || text_.empty()) {
    found_ = true;
    return;
  }
  const size_t keep = text_.size() - 1;
  // The end of the last piece with the start of this one, then this one.
  std::string across = tail_;
  across.append(reinterpret_cast<const char*>(bytes), std::min(length, keep));
  found_ = memmem(across.data(), across.size(), text_.data(), text_.size()) ||
           memmem(bytes, length, text_.data(), text_.size());
  if (length >= keep)
    tail_.assign(reinterpret_cast<const char*>(bytes) + length - keep, keep);
  else
    tail_ = across.substr(across.size() - std::min(across.size(), keep));
}
