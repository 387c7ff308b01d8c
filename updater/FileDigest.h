// SHA-256 of a file, the identity by which lists describe their files.
#pragma once
#include <cstdint>
#include <string>

#include "platform/OutsideFile.h"

namespace updatra {

// Lower-case hex digest and size of the regular file at path; false when it cannot be read or is
// anything else. It is opened without waiting (a FIFO put in its place holds nobody up) and
// checked on the descriptor; links refused when the name must be the file itself.
bool FileSha256(const std::string& path, std::string* hexDigest, uint64_t* size = nullptr,
                platform::OutsideLinks links = platform::OutsideLinks::FOLLOW);

// The same for a file already open, read from where its descriptor stands to its end.
bool DescriptorSha256(int fd, std::string* hexDigest, uint64_t* size = nullptr);

}  // namespace updatra
