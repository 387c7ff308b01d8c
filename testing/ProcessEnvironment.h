// What a test changes in its process's environment so that it runs apart from the user's.
#pragma once

#include <cstdlib>
#include <string>

namespace lumadex::testsupport {

// The user's data folder and the registry moved into folder ("data", "reg"): nothing of the
// real user's is read or left behind.
inline void UseOwnUserFolders(const std::string& folder) {
  setenv("LUMADEX_REGISTRY_ROOT", (folder + "/reg").c_str(), 1);
  setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
}

// No display to open windows on: every dialog answers as cancelled instead of waiting.
inline void WithoutDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
}

}  // namespace lumadex::testsupport
