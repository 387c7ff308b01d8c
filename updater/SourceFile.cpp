#include "updater/SourceFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "updater/FileDigest.h"

namespace updatra {
namespace {

bool ReadableFolder(const std::string& folder) {
  struct stat st {};
  return !folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(folder.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

std::string SourceFile(const updFilecls& record) { return record.Path + "/" + record.FileName; }

std::optional<SourceMismatch> FirstSourceMismatch(const updMaincls& list) {
  size_t position = 0;
  for (const updFilecls& record : list.DefaultFiles()) {
    ++position;
    if (!ReadableFolder(record.Path)) continue;
    SourceMismatch found;
    found.record = position;
    found.file = SourceFile(record);
    // A FIFO or a device under the file's name would never end a reading, or would give a
    // different content at each one: only a regular file is read, and never waited for.
    if (!FileSha256(found.file, &found.digest, &found.size)) {
      found.unreadable = true;
      return found;
    }
    found.digestDiffers = found.digest != record.Sha256;
    found.sizeDiffers = record.Size != found.size;
    if (found.digestDiffers || found.sizeDiffers) return found;
  }
  return std::nullopt;
}

}  // namespace updatra
