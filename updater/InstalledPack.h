// The service pack the installation holds, kept in the program's folder by the install step. It
// is the floor below which no list is installed: the settings key the update server's answer
// names can be a fresh one, this file cannot.
#pragma once
#include <cstdint>
#include <string>

namespace updatra {

inline constexpr const char* INSTALLED_PACK_FILE = "updpack.txt";

// 0 when the folder holds no record of one.
int16_t InstalledServicePack(const std::string& appPath);
bool RecordInstalledServicePack(const std::string& appPath, int16_t servicePack);

}  // namespace updatra
