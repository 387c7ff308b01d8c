#include "platform/MountBoundary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

namespace {

// The id of the mount the descriptor lies on; false where the file system gives no handle.
bool MountId(int fd, int* id) {
  struct {
    file_handle handle;
    unsigned char bytes[MAX_HANDLE_SZ];
  } buffer{};
  buffer.handle.handle_bytes = MAX_HANDLE_SZ;
  return name_to_handle_at(fd, "", &buffer.handle, id, AT_EMPTY_PATH) == 0;
}

}  // namespace

bool CrossesMount(int folderFd, int entryFd) {
  struct statx folder {}, entry {};
  const unsigned int want = STATX_TYPE | STATX_INO;
  if (statx(folderFd, "", AT_EMPTY_PATH, want, &folder) != 0 || statx(entryFd, "", AT_EMPTY_PATH, want, &entry) != 0)
    return true;
  if (folder.stx_dev_major != entry.stx_dev_major || folder.stx_dev_minor != entry.stx_dev_minor) return true;
  if (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // A kernel without the mark (before 5.8).
  int folderMount = 0, entryMount = 0;
  if (MountId(folderFd, &folderMount) && MountId(entryFd, &entryMount)) return folderMount != entryMount;
  return false;
}

}  // namespace platform
