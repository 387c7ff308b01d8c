/*
 * Whole files read and written as raw bytes through binary streams; a file that cannot be opened
 * reads as empty and is not written.
 */
#include "testing/Files.h"

#include <fstream>
#include <iterator>

namespace lumadex::testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace lumadex::testsupport
