// Where a record of an update list installs. One rule, applied by every installation to each
// destination of a list it takes and by the publisher's tool before it signs one.
#pragma once
#include <optional>
#include <string>

namespace updatra {

// True when path is root or lies below it (both clean and absolute).
bool PathInside(const std::string& path, const std::string& root);

// The installation's folder as the folders below it are named: without "." and ".." steps,
// doubled slashes or a trailing one.
std::string CleanRoot(const std::string& root);

// The folder a record installs into, with "@APP@" or "@SYS32@" (the suite's libraries, which
// live in the installation folder) replaced by root; none when it would leave root, or when a
// placeholder stands anywhere but once at its start.
std::optional<std::string> InstallFolder(const std::string& positionFinal, const std::string& root);

// The folder positionFinal installs into, the same below every installation wherever it lies
// (the installation's folder stands as a name no destination can spell); none when it is not
// inside every one: a folder named by its absolute path is inside one installation at most.
std::optional<std::string> FolderInEveryInstallation(const std::string& positionFinal);

// True when positionFinal names "@APP@" or "@SYS32@" other than once, at its start.
bool PlaceholderOutOfPlace(const std::string& positionFinal);

// True when positionFinal is refused for its ".." step alone: taken by name, the step would keep
// it inside every installation, and a destination with a ".." step is refused all the same.
bool RefusedForItsStepUpAlone(const std::string& positionFinal);

}  // namespace updatra
