// What writing a list back in the writer's form would lose of the text it was read from. The
// writer puts the header first, drops blank lines between blocks and writes numbers in its own
// way; a line of text that it would not write again is lost.
#pragma once
#include <cstddef>
#include <string>

namespace updatra {

struct LostLine {
  size_t number = 0;  // from 1; 0 when nothing would be lost
  std::string text;
};

// The first line of read that written does not carry again. Both texts are cut into blocks at
// the lines "[UPD]" and "[FILE]": the n-th block of each kind in read is compared with the n-th
// of the same kind in written, and every line of it that holds more than blanks must be found
// there, once, as the same text or as the same number; lines before the first block have no
// counterpart.
LostLine FirstLineLost(const std::string& read, const std::string& written);

}  // namespace updatra
