// Writing a whole file so that readers never see it half-written (AtomicOutput), and reading one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/AtomicOutput.h"

namespace platform {

// A link at path is replaced, never followed; a FIFO, a device, a socket or a folder is not.
bool WriteFileAtomically(const std::string& path, std::string_view content,
                         FileAccess access = FileAccess::SHARED);
// The same write for a file that was read and is written anew: it takes the name only over the
// regular file replaces names, still that very file, or where nothing stands; anything else that
// took the name meanwhile stays, and nothing is written.
bool WriteFileInPlaceOf(const std::string& path, std::string_view content, const FileIdentity& replaces,
                        FileAccess access = FileAccess::SHARED);
// target gets the bytes of the regular file at source, replaced as above; false, with target
// untouched, when source is no readable regular file, target is source by another name, or
// anything fails.
bool CopyFileAtomically(const std::string& source, const std::string& target,
                        FileAccess access = FileAccess::SHARED);
// The same copy for an output under a person's name: target's name is taken as PlaceFile takes
// it, only where nothing stands or over the regular file replaces names.
bool CopyFileToPlace(const std::string& source, const std::string& target,
                     const std::optional<FileIdentity>& replaces);
// The whole content of the regular file at path (OpenOutsideFile: a FIFO, a device, a socket or a
// kernel file is refused at once, never waited for); false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates the folder and its parents, each made with mode (less the umask: 0777 for a folder that
// other users read); true when it exists afterwards.
bool MakeDirectories(const std::string& path, mode_t mode = 0700);

}  // namespace platform
