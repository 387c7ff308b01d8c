// A folder on a file system that has no files without a name (O_TMPFILE answers EOPNOTSUPP): a
// FUSE view of a folder of the test's own (bindfs), as network and FUSE file systems are. Writers
// there fall back on named temporary files. Nor has it a rename that never replaces
// (RENAME_NOREPLACE answers EINVAL), as NFS and CIFS have none.
#pragma once

#include <string>

namespace lumadex::testsupport {

class NamedFilesFolder {
 public:
  // Mounts a view of source (made when missing) at mountPoint (made too).
  NamedFilesFolder(const std::string& source, std::string mountPoint);
  // Unmounted.
  ~NamedFilesFolder();
  NamedFilesFolder(const NamedFilesFolder&) = delete;
  NamedFilesFolder& operator=(const NamedFilesFolder&) = delete;

  // Empty when mounted; otherwise why not (no bindfs, no FUSE, a file system that takes unnamed
  // files after all), for a test that skips.
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return mountPoint_; }

 private:
  std::string mountPoint_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace lumadex::testsupport
