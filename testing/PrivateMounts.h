// Bind mounts for the tests of what a walk through a folder does at a mount: made in a mount
// namespace of a child's own, they go with that child however the test ends, and nothing of
// them is seen outside it. Making them takes CAP_SYS_ADMIN (root in CI); a test without it skips.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lumadex::testsupport {

// (source folder, target folder): the source is seen at the target.
using BindMounts = std::vector<std::pair<std::string, std::string>>;

struct MountedRun {
  std::string skipped;  // why the mounts could not be made (nothing ran then)
  int status = -1;      // what body answered (0 to 255), or 128 + the signal that ended the child
};

// Runs body in a forked child once the binds are made in its own mount namespace.
MountedRun RunWithBindMounts(const BindMounts& binds, const std::function<int()>& body);

// Empty when this process may make such mounts; otherwise why not.
std::string BindMountsUnavailable();

// The command that starts program (no arguments) in a mount namespace of its own with the binds
// made, for posix_spawn or execv: the program keeps the process (its pid is the command's).
std::vector<std::string> BindMountedCommand(const BindMounts& binds, const std::string& program);

}  // namespace lumadex::testsupport
