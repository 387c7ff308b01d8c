// The service pack the installation holds, kept in the program's folder by the install step. It
// decides which files of a list the installation fetches, and it is the floor below which no
// list is installed: the per-user settings key is shared by every installation of the user and
// named by the update server's answer, this file is the installation's own.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "updater/UpdateList.h"

namespace updatra {

inline constexpr const char* INSTALLED_PACK_FILE = "updpack.txt";

struct InstalledPack {
  int16_t servicePack = 0;  // 0 when the folder holds no record of one
  // False for a record without the second line that this program writes: an earlier program
  // recorded whatever pack the per-user setting claimed, also where the files were never fetched.
  bool vouched = true;
};

InstalledPack ReadInstalledPack(const std::string& appPath);
// Written only by a run after which the installation holds every file of that pack.
bool RecordInstalledServicePack(const std::string& appPath, int16_t servicePack);

// The keys of the list's files that the installation at root lacks: those changed after the pack
// it holds and, while its record is not vouched for, those of that pack whose file at its place
// is not the one the list describes.
std::set<std::string> FilesToFetch(const updMaincls& list, const InstalledPack& installed, const std::string& root);

}  // namespace updatra
