// Small files the tests read and write whole, as bytes.
#pragma once

#include <string>

namespace lumadex::testsupport {

// All of the file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The file made to hold exactly bytes.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace lumadex::testsupport
