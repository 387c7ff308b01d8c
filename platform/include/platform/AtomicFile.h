// Writing a file so that readers never see it half-written: a temporary file in the same
// folder, renamed over the target when complete.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// A replaced file keeps its mode. A new one takes NewFileMode() when SHARED; when PRIVATE
// (keys, secrets, configuration) it is the owner's alone, 0600, a dangling link's name included.
enum class FileAccess { SHARED, PRIVATE };

// 0666 less the process's umask, as open(2) would create a file.
mode_t NewFileMode();
// The mode of the file at path (followed through links), else newMode.
mode_t ModeForReplacing(const std::string& path, mode_t newMode = NewFileMode());

// Whether a finished temporary file may be renamed over target, for a writer that reads source
// (empty: none): nothing is there, a regular file, or a link, which the rename replaces itself,
// never what it points to. A FIFO, a device, a socket or a folder stays as it is, and so does a
// path that cannot be examined. Nor is the source replaced by what was made of it, however
// target spells it: the same file through links or another path, or a hard link of it (the same
// device and inode). Asking only examines names: nothing there is opened or waited for.
bool MayReplace(const std::string& target, const std::string& source = {});

// A link at path is replaced, never followed.
bool WriteFileAtomically(const std::string& path, std::string_view content,
                         FileAccess access = FileAccess::SHARED);
// target gets the bytes of the regular file at source, replaced as above; false, with target
// untouched, when source is no readable regular file or anything fails.
bool CopyFileAtomically(const std::string& source, const std::string& target,
                        FileAccess access = FileAccess::SHARED);
// Whether candidate names the temporary file that a write of path leaves beside it when the
// process is killed before the rename.
bool IsAtomicWriteTemporary(std::string_view path, std::string_view candidate);
bool ReadWholeFile(const std::string& path, std::string* content);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace platform
