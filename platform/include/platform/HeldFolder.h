// A folder held open by a descriptor of its own, shared by whoever still has to act on its
// entries: they reach them there wherever the folder has been moved since.
#pragma once

#include <memory>

namespace platform {

class HeldFolder {
 public:
  HeldFolder() = default;
  // Holds a duplicate of fd, a folder's descriptor; holds nothing when it cannot be duplicated.
  static HeldFolder Duplicate(int fd);
  // Opens the folder at path (links followed) for the entries in it.
  static HeldFolder Open(const char* path);

  // The descriptor, closed with the last copy of this object; -1 when nothing is held.
  int Descriptor() const { return fd_ ? *fd_ : -1; }

 private:
  explicit HeldFolder(int fd);
  std::shared_ptr<const int> fd_;
};

}  // namespace platform
