// The user's folders.
#pragma once
#include <string>
#include <vector>

namespace platform {

// $HOME; without it a private folder below /tmp (PrivateFolderBelow), never a shared one that
// another user could have made first; empty when none can be had.
std::string HomeFolder();
// parent/name when it is a real folder (no link) of the calling user that nobody else may
// enter, made so when missing; otherwise a fresh parent/name-XXXXXX of its own. Empty when
// neither can be made.
std::string PrivateFolderBelow(const std::string& parent, const std::string& name);
// The XDG variables count only when they hold absolute paths: a relative value is ignored, as
// the base-directory rules say.
// $XDG_DATA_HOME, else <HomeFolder()>/.local/share; created when missing.
std::string LocalAppDataFolder();
// The user's configuration folder: $XDG_CONFIG_HOME, else <HomeFolder()>/.config; not created;
// empty when there is no home folder.
std::string UserConfigFolder();
// The configuration folders of the system, in order: those of $XDG_CONFIG_DIRS, else /etc/xdg.
std::vector<std::string> SystemConfigFolders();
// The user's state folder, for what a program keeps across its runs and the user's sessions:
// $XDG_STATE_HOME, else <HomeFolder()>/.local/state; not created; empty when there is no home
// folder.
std::string UserStateFolder();
// The all-users data folder: a private per-user folder below LocalAppDataFolder().
std::string CommonAppDataFolder();
// The login name of the calling user; empty when it cannot be read.
std::string UserName();

}  // namespace platform
