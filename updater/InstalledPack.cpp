#include "updater/InstalledPack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/AtomicFile.h"
#include "platform/OutsideFile.h"
#include "updater/FileDigest.h"
#include "updater/FolderBelow.h"
#include "updater/InstallFolder.h"
#include "updater/TextFile.h"
#include "updater/UpdaterSettings.h"

namespace updatra {
namespace {

// The second line of the record, written for the earlier programs that believe a record only
// with it; this one reads the number alone and looks at the files whatever the record says.
constexpr const char* HELD_MARK = "held";
constexpr int64_t RECORD_LIMIT = 256;

// The size is looked at first: a file of another size is not read. The file is looked for as the
// install puts it: in its folder reached through real folders from the installation's own (a
// folder that is a link there would be refused by the install, and holds nothing), at the name
// itself (a link there is not it), opened without waiting and looked at on its descriptor, so
// that what was checked is what was read. One its owner cannot read is held by nobody: the
// installation's programs could not load it, and the run puts it back readable.
bool HoldsFile(const updFilecls& record, const std::string& root) {
  auto folder = InstallFolder(record.PositionFinal, root);
  if (!folder || !record.Size) return false;
  std::string why;
  const int folderFd = OpenFolderBelow(CleanRoot(root), *folder, &why);
  if (folderFd < 0) return false;
  const int fd = openat(folderFd, record.FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(folderFd);
  if (fd < 0) return false;
  struct stat info {};
  std::string digest;
  uint64_t size = 0;
  const bool held = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IRUSR) != 0 &&
                    static_cast<uint64_t>(info.st_size) == *record.Size && DescriptorSha256(fd, &digest, &size) &&
                    digest == record.Sha256 && size == *record.Size;
  close(fd);
  return held;
}

}  // namespace

int16_t InstalledServicePack(const std::string& root) {
  std::string text;
  std::string path = root + "/" + INSTALLED_PACK_FILE;
  if (platform::ReadOutsideFile(path.c_str(), RECORD_LIMIT, text, platform::OutsideLinks::REFUSE) !=
      platform::ReadOutcome::DONE)
    return 0;
  std::vector<std::string> lines = SplitLines(text);
  if (lines.empty()) return 0;
  return static_cast<int16_t>(SettingNumber(lines[0], 0, INT16_MAX).value_or(0));
}

std::string InstalledPackRecord(int16_t servicePack) {
  return std::to_string(servicePack) + LINE_END + HELD_MARK + LINE_END;
}

bool RecordInstalledServicePack(const std::string& root, int16_t servicePack) {
  return platform::WriteFileAtomically(root + "/" + INSTALLED_PACK_FILE, InstalledPackRecord(servicePack));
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
