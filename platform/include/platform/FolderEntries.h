// The names in a folder open at a descriptor, read without moving that descriptor's own offset,
// for walks that go on through the same descriptor (openat, fstatat, unlinkat).
#pragma once

#include <string>
#include <vector>

namespace platform {

// The folder's entry names as bytes, "." and ".." left out; false when it cannot be read.
bool FolderEntryNames(int folderFd, std::vector<std::string>& names);

}  // namespace platform
