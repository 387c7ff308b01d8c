// The boundary of an m7m message around a file: the one every m7m has had (M7M_BOUNDARY), unless
// the file holds that text, which would end the file's part where the text stands (an m7m of an
// m7m holds it always); then that boundary followed by random letters, which the file does not
// hold either. The file is seen piece by piece as it is read before the message is written.
#pragma once

#include <cstddef>
#include <string>

#include "library/signature/TextFinder.h"

class M7mBoundary {
 public:
  M7mBoundary();

  // The file's bytes, in order.
  void See(const unsigned char* bytes, size_t length);

  // Empty when the file holds both.
  std::string Chosen() const;

 private:
  std::string alternative_;
  TextFinder fixed_, drawn_;
};
