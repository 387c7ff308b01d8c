// The service pack the installation holds, kept in the installation's folder by the install
// step. It decides which files of a list are newer for the installation, and it is the floor
// below which no list is installed: the per-user settings key is shared by every installation of
// the user and named by the update server's answer, this file is the installation's own.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "updater/UpdateList.h"

namespace updatra {

inline constexpr const char* INSTALLED_PACK_FILE = "updpack.txt";

// 0 when the installation at root holds no record of one.
int16_t InstalledServicePack(const std::string& root);
// The record's text for servicePack. A run installs it as one of its files, so that it is undone
// or kept with them: written only by a run after which the installation holds every file of that
// pack.
std::string InstalledPackRecord(int16_t servicePack);
// The record written at once, for an installation set up by hand.
bool RecordInstalledServicePack(const std::string& root, int16_t servicePack);

// The keys of the list's files that the installation at root lacks: those changed after the pack
// it holds, and those of a pack whose file at its place is not the one the list describes (same
// digest and size, a regular file its owner can read, in a folder reached as the install reaches
// it: through no link below root), whatever the record says: a repair install
// puts an older file back and leaves the record, a person edits, deletes or locks one (mode 000).
// A record that never went into a pack (release 0 or below) has no copy to fetch and is not
// looked at. Costs, for each file that a pack not above the record delivered, an open and, where
// the size is the listed one, a digest.
std::set<std::string> FilesToFetch(const updMaincls& list, int16_t installed, const std::string& root);

}  // namespace updatra
