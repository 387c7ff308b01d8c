// The user's folders.
#pragma once
#include <string>

namespace platform {

// $XDG_DATA_HOME, else ~/.local/share; created when missing.
std::string LocalAppDataFolder();
// The all-users data folder: a private per-user folder below LocalAppDataFolder().
std::string CommonAppDataFolder();
// The login name of the calling user; empty when it cannot be read.
std::string UserName();

}  // namespace platform
