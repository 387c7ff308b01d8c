// Writing a file so that readers never see it half-written: a temporary file in the same
// folder, renamed over the target when complete.
#pragma once
#include <string>
#include <string_view>

namespace platform {

bool WriteFileAtomically(const std::string& path, std::string_view content);
bool ReadWholeFile(const std::string& path, std::string* content);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace platform
