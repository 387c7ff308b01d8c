#include "updater/InstalledPack.h"

#include <sys/stat.h>

#include "platform/AtomicFile.h"
#include "platform/OutsideFile.h"
#include "updater/FileDigest.h"
#include "updater/InstallFolder.h"
#include "updater/TextFile.h"
#include "updater/UpdaterSettings.h"

namespace updatra {
namespace {

// The second line of the record, written for the earlier programs that believe a record only
// with it; this one reads the number alone and looks at the files whatever the record says.
constexpr const char* HELD_MARK = "held";
constexpr int64_t RECORD_LIMIT = 256;

// The size is looked at first: a file of another size, or no regular file, is not read.
bool HoldsFile(const updFilecls& record, const std::string& root) {
  auto folder = InstallFolder(record.PositionFinal, root);
  if (!folder || !record.Size) return false;
  std::string path = *folder + "/" + record.FileName;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != *record.Size)
    return false;
  std::string digest;
  uint64_t size = 0;
  return FileSha256(path, &digest, &size) && digest == record.Sha256 && size == *record.Size;
}

}  // namespace

int16_t InstalledServicePack(const std::string& appPath) {
  std::string text;
  std::string path = appPath + "/" + INSTALLED_PACK_FILE;
  if (platform::ReadOutsideFile(path.c_str(), RECORD_LIMIT, text) != platform::ReadOutcome::DONE) return 0;
  std::vector<std::string> lines = SplitLines(text);
  if (lines.empty()) return 0;
  return static_cast<int16_t>(SettingNumber(lines[0], 0, INT16_MAX).value_or(0));
}

bool RecordInstalledServicePack(const std::string& appPath, int16_t servicePack) {
  return platform::WriteFileAtomically(appPath + "/" + INSTALLED_PACK_FILE,
                                       std::to_string(servicePack) + LINE_END + HELD_MARK + LINE_END);
}

std::set<std::string> FilesToFetch(const updMaincls& list, int16_t installed, const std::string& root) {
  std::set<std::string> keys;
  for (const updFilecls& record : list.DefaultFiles()) {
    // A newer file is fetched without a look at the one in place.
    if (record.LastRelease > installed || (record.LastRelease > 0 && !HoldsFile(record, root)))
      keys.insert(record.Key);
  }
  return keys;
}

}  // namespace updatra
