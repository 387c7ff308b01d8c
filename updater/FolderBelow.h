// A destination folder below the installation, reached only through real folders: a link on the
// way could lead the installation anywhere, so the whole path is checked before anything on it
// is created.
#pragma once
#include <string>

namespace updatra {

// True when every part of folder below root that exists is a folder and no link; root itself
// may be reached through links. folder must lie below root (both clean, absolute).
bool FolderPathSafe(const std::string& root, const std::string& folder, std::string* why);

// Creates what is missing of folder, one level after the other, each level in the one opened
// before it and never through a link (what exists on the way is as FolderPathSafe asks); a folder
// it creates has mode 0755, whatever the umask.
bool MakeFolderBelow(const std::string& root, const std::string& folder, std::string* why);

// folder opened from root one level after the other, each level a folder itself and no link
// (root itself may be reached through links): what is opened is what was checked, whatever the
// path leads to afterwards. -1, with why, otherwise.
int OpenFolderBelow(const std::string& root, const std::string& folder, std::string* why);

}  // namespace updatra
