// One update program per installation: a lock on a file in the program's folder, held for the
// life of the process.
#pragma once
#include <string>

namespace updatra {

inline constexpr const char* LOCK_FILE = "Updatra.lock";

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum Result { TAKEN, HELD_ELSEWHERE, NO_LOCK_FILE, LINKED };
  // HELD_ELSEWHERE when another process (or another lock of this one) holds the folder's lock;
  // NO_LOCK_FILE when the folder takes no file (an installation the user cannot write); LINKED
  // when a link stands in the lock file's place (it is not followed).
  Result Take(const std::string& folder);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace updatra
