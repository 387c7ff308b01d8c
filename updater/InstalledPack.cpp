#include "updater/InstalledPack.h"

#include "platform/AtomicFile.h"
#include "platform/OutsideFile.h"
#include "updater/FileDigest.h"
#include "updater/InstallFolder.h"
#include "updater/TextFile.h"
#include "updater/UpdaterSettings.h"

namespace updatra {
namespace {

// The second line of a record this program writes. Older readers take the first line alone, so
// the number stays readable for them.
constexpr const char* VOUCHED_MARK = "held";
constexpr int64_t RECORD_LIMIT = 256;

bool HoldsFile(const updFilecls& record, const std::string& root) {
  auto folder = InstallFolder(record.PositionFinal, root);
  std::string digest;
  uint64_t size = 0;
  return folder && FileSha256(*folder + "/" + record.FileName, &digest, &size) && digest == record.Sha256 &&
         record.Size && *record.Size == size;
}

}  // namespace

InstalledPack ReadInstalledPack(const std::string& appPath) {
  std::string text;
  std::string path = appPath + "/" + INSTALLED_PACK_FILE;
  if (platform::ReadOutsideFile(path.c_str(), RECORD_LIMIT, text) != platform::ReadOutcome::DONE) return {};
  std::vector<std::string> lines = SplitLines(text);
  if (lines.empty()) return {};
  auto number = SettingNumber(lines[0], 0, INT16_MAX);
  if (!number) return {};
  return {static_cast<int16_t>(*number), lines.size() > 1 && lines[1] == VOUCHED_MARK};
}

bool RecordInstalledServicePack(const std::string& appPath, int16_t servicePack) {
  return platform::WriteFileAtomically(appPath + "/" + INSTALLED_PACK_FILE,
                                       std::to_string(servicePack) + LINE_END + VOUCHED_MARK + LINE_END);
}

std::set<std::string> FilesToFetch(const updMaincls& list, const InstalledPack& installed, const std::string& root) {
  std::set<std::string> keys;
  for (const updFilecls& record : list.DefaultFiles()) {
    bool newer = record.LastRelease > installed.servicePack;
    // A file that never went into a pack has nothing to fetch from.
    bool unheld = !installed.vouched && record.LastRelease > 0 && !HoldsFile(record, root);
    if (newer || unheld) keys.insert(record.Key);
  }
  return keys;
}

}  // namespace updatra
