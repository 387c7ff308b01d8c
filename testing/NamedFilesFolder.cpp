/*
 * Mounts a bindfs view of a source folder, then checks that the view refuses an unnamed-file open.
 * Any reason the view cannot serve is kept in error_, and the destructor detaches the mount only
 * when it was made.
 */
#include "testing/NamedFilesFolder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "testing/TestPki.h"

namespace lumadex::testsupport {

NamedFilesFolder::NamedFilesFolder(const std::string& source, std::string mountPoint)
    : mountPoint_(std::move(mountPoint)) {
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(mountPoint_);
  int status = -1;
  // A file removed while it is open is gone at once, not renamed to a hidden name until closed.
  const std::string said = RunTool({"bindfs", "-o", "hard_remove", source, mountPoint_}, &status);
  if (status != 0) {
    error_ = "bindfs could not mount a folder: " + said;
    return;
  }
  mounted_ = true;
  // EOPNOTSUPP or EISDIR means unnamed files are refused, as the tests need. A successful open
  // means this file system is not the kind they need.
  const int unnamed = open(mountPoint_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    close(unnamed);
    error_ = "this FUSE takes files without a name";
  } else if (errno != EOPNOTSUPP && errno != EISDIR) {
    error_ = std::string("O_TMPFILE: ") + strerror(errno);
  }
}

NamedFilesFolder::~NamedFilesFolder() {
  // MNT_DETACH lets the unmount go through even while files in the view are still open.
  if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
}

}  // namespace lumadex::testsupport
