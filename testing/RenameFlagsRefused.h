// A file system without the renames that take flags, as network file systems are (NFS and CIFS
// answer EINVAL to a rename that never replaces and to an exchange), for the work of one thread:
// writers and removers there take their fallbacks. The kernel's system call filter of that thread
// answers so, whatever the folder.
#pragma once

#include <functional>
#include <string>

namespace lumadex::testsupport {

// Runs body on a thread of its own whose renameat2 with any flag fails with EINVAL, and waits for
// it. Empty when it ran; otherwise why not (body did not run).
std::string RunWithoutRenameFlags(const std::function<void()>& body);

// The same for a full disk, as far as names go: on body's thread every call that would make a new
// folder entry fails with ENOSPC (a rename, unless it is an exchange; a link, a new folder or
// file), whatever the folder; removals and exchanges go on.
std::string RunWithoutRoomForNewNames(const std::function<void()>& body);

}  // namespace lumadex::testsupport
