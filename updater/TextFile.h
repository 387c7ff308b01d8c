// The program's text files: read with CR LF, LF or CR line ends, written as UTF-8 with CR LF.
#pragma once
#include <string>
#include <vector>

namespace updatra {

inline constexpr const char* LINE_END = "\r\n";

// The text cut into lines at CR LF, LF or CR; a last line without an end still counts.
std::vector<std::string> SplitLines(const std::string& text);

// The first line of the file, read up to its first line end and at most maxBytes; false when the
// file cannot be opened or is no regular file, a link in its place included (not followed). cut,
// when given, tells whether the line went on beyond maxBytes.
bool ReadFirstLine(const std::string& path, std::string* line, size_t maxBytes = 65536, bool* cut = nullptr);

// A file name that stays in the folder it is joined to: one path component, no "." or "..",
// no slash, backslash or control character.
bool IsPlainName(const std::string& name);

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);
// The path with every link and "." or ".." resolved; empty when it does not exist.
std::string RealPathOf(const std::string& path);

}  // namespace updatra
