// SHA-256 of a file, the identity by which lists describe their files.
#pragma once
#include <cstdint>
#include <string>

namespace updatra {

// Lower-case hex digest and size of the file; false when it cannot be read.
bool FileSha256(const std::string& path, std::string* hexDigest, uint64_t* size = nullptr);

}  // namespace updatra
