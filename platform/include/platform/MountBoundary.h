// Where a walk through a folder's tree must stop: at a folder that belongs to another mount. A
// bind mount of a folder of the same file system has the same device number as its parent, so
// the device alone does not tell it; the kernel's mark of a mount's root (or the mount ids where
// the kernel has no such mark) does.
#pragma once

namespace platform {

// Whether the folder open at entryFd, reached through an entry of the folder open at folderFd,
// belongs to another mount than that folder: another file system, or the root of any mount (a
// bind mount included). True when either cannot be looked at; on a kernel that marks no mount
// root and a file system without handles (no mount id), the device alone decides.
bool CrossesMount(int folderFd, int entryFd);

}  // namespace platform
