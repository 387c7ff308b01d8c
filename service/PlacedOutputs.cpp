#include "service/PlacedOutputs.h"

#include <sys/stat.h>
#include <unistd.h>

namespace wrapperservice {

void PlacedOutputs::TakeBack() {
  for (const auto& [target, identity] : placed_) {
    struct stat there {};
    if (lstat(target.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
        platform::FileIdentity{there.st_dev, there.st_ino} == identity)
      unlink(target.c_str());
  }
  Forget();
}

}  // namespace wrapperservice
