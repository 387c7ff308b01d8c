// Removing a program's own working folders and what is in them. The walk goes through the
// descriptors it opens, never through a path built again from text: an entry is removed from the
// folder that was looked at, whatever its name's bytes are. Links are removed, never followed;
// a folder that belongs to another mount (MountBoundary.h) is neither entered nor removed, and
// an entry that is a mount point (a file bound over another) cannot be removed and stays. Each
// entry is removed as platform::RemoveIfSame removes a file, the one looked at and only it; the
// writer hook (AtomicOutputHook.h) runs at LUMADEX_WRITER_ACTS with the entry's name right before.
#pragma once

#include <string>

namespace platform {

// Removes everything inside the folder open at folderFd, which stays (the descriptor is the
// caller's, left open); keep, when given, names an entry of that folder itself that stays too.
// False when something is left.
bool EmptyFolderAt(int folderFd, const char* keep = nullptr);

// Removes the entry name of the folder open at parentFd: a folder with its tree, or any other
// entry (a link itself). True when nothing is left under that name; false (nothing removed)
// when name is a folder of another mount.
bool RemoveEntryAt(int parentFd, const char* name);

// The same for the folder open at folderFd, which is the entry name of parentFd: emptied through
// folderFd, then removed only while that name is still this folder.
bool RemoveFolderAt(int parentFd, const char* name, int folderFd);

// RemoveEntryAt for the last component of path, in the folder the rest of path names (links on
// the way there are followed: that folder is the caller's). False for a path that ends in "."
// or "..", or whose folder cannot be opened.
bool RemovePath(const std::string& path);

}  // namespace platform
