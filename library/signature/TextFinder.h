// Looking for a text in bytes that come piece by piece (a file read in blocks), also where it
// spans two pieces.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

class TextFinder {
 public:
  explicit TextFinder(std::string text) : text_(std::move(text)) {}

  // The next piece.
  void See(const unsigned char* bytes, size_t length);
  // Whether the text was in what was seen.
  bool Found() const { return found_; }

 private:
  std::string text_;
  std::string tail_;  // the last bytes seen, too few to hold the text
  bool found_ = false;
};
