#include "updater/InstalledPack.h"

#include "platform/AtomicFile.h"
#include "updater/TextFile.h"
#include "updater/UpdaterSettings.h"

namespace updatra {

int16_t InstalledServicePack(const std::string& appPath) {
  std::string line;
  if (!ReadFirstLine(appPath + "/" + INSTALLED_PACK_FILE, &line, 64)) return 0;
  return static_cast<int16_t>(SettingNumber(line, 0, INT16_MAX).value_or(0));
}

bool RecordInstalledServicePack(const std::string& appPath, int16_t servicePack) {
  return platform::WriteFileAtomically(appPath + "/" + INSTALLED_PACK_FILE, std::to_string(servicePack) + LINE_END);
}

}  // namespace updatra
