// The authoring members of the list: the program itself never calls them; the publisher uses
// them to build a list from the files on its machine.
#include <QDateTime>
#include <QFileInfo>

#include "platform/AtomicFile.h"
#include "updater/FileDigest.h"
#include "updater/SourceFile.h"
#include "updater/StatusLog.h"
#include "updater/TextFile.h"
#include "updater/UpdateList.h"

namespace updatra {
namespace {

// Empty text when the path names nothing that exists, so a record whose source is gone gets no
// date.
std::string ModificationText(const std::string& path) {
  QFileInfo info(QString::fromStdString(path));
  if (!info.exists()) return {};
  return DateTimeText(info.lastModified());
}

// Removes every ".upd" in the name, not only a final one, searching again from the start after
// each cut: "main.upd" gives "main".
std::string WithoutUpd(std::string name) {
  for (size_t at; (at = name.find(".upd")) != std::string::npos;) name.erase(at, 4);
  return name;
}

// Digest, size and date of the record's source file.
bool Describe(updFilecls& record) {
  std::string source = SourceFile(record);
  uint64_t size = 0;
  if (!FileSha256(source, &record.Sha256, &size)) return false;
  // Size and date change only once the digest was read, so a source that cannot be read leaves
  // both as they were.
  record.Size = size;
  record.DateLastModified = ModificationText(source);
  return true;
}

}  // namespace

// Types 1 to 15 have a default folder; any other type gets empty text.
std::string DefaultDestination(int32_t fileType) {
  switch (fileType) {
    case 1: case 3: case 4: case 5: case 10: case 11: case 12: case 14: case 15: return "@APP@";
    case 2: return "@APP@\\Report";
    case 6: case 13: return "@APP@\\DB";
    case 7: case 8: case 9: return "@SYS32@";
    default: return "";
  }
}

// The record joins the list before its source is described: an unreadable source leaves it there
// with path, type and destination but no digest, and no staged copy.
void updMaincls::AddDefaultFile(const std::string& key, const std::string& fileName, const std::string& path,
                                int32_t fileType, bool includeFileInNextServicePack, const std::string& destination) {
  if (!IsPlainName(key) || !IsPlainName(fileName)) return;
  updFilecls* record = files_.Add(key, fileName);
  if (!record) return;
  record->Path = path;
  record->FileType = fileType;
  record->PositionFinal = destination.empty() ? DefaultDestination(fileType) : destination;
  if (!Describe(*record)) return;
  if (includeFileInNextServicePack) {
    record->PositionLocal = CreateZipFile(key);
    record->LastRelease = CurrentServicePack;
  }
}

// No file here carries a version resource: a file has changed when its digest has.
bool updMaincls::RecordChanged(updFilecls& record) {
  // A source that cannot be digested counts as unchanged, so its record keeps its release.
  std::string source = SourceFile(record);
  std::string digest;
  uint64_t size = 0;
  if (!FileSha256(source, &digest, &size)) return false;
  if (digest == record.Sha256) return false;
  record.Sha256 = digest;
  record.Size = size;
  record.LastRelease = CurrentServicePack;
  record.DateLastModified = ModificationText(source);
  record.PositionLocal = CreateZipFile(record.Key);
  return true;
}

// The pack number is raised before the records are checked, so each changed record takes the new
// one. Each call stands left of the ||, so no record is skipped once one has changed. Pack 4
// becomes 5, and goes back to 4 when no file changed.
void updMaincls::AutoCreateSP() {
  int16_t former = CurrentServicePack;
  ++CurrentServicePack;
  bool changed = false;
  for (size_t i = 1; i <= files_.Count(); ++i) changed = RecordChanged(*files_.Item(i)) || changed;
  if (!changed) CurrentServicePack = former;
}

void updMaincls::InitializeFile(size_t item) {
  // Nothing happens for an item the collection does not hold.
  if (updFilecls* record = files_.Item(item)) record->PositionLocal = CreateZipFile(record->Key);
}

// The copy holds the source's bytes as read. It is written under UPDFilePath, and the path
// returned is the one under UPDLocation: key "core", extension "zip", list "main.upd" writes
// UPDFilePath/main/core.zip and returns UPDLocation/main/core.zip. It returns empty text on any
// failure.
std::string updMaincls::CreateZipFile(const std::string& key) {
  const updFilecls* record = files_.Item(key);
  if (!record || !IsPlainName(record->Key) || !IsPlainName(ZipExtension)) return {};
  std::string base = WithoutUpd(UPDFileName);
  if (!IsPlainName(base)) return {};
  std::string folder = UPDFilePath + "/" + base;
  std::string staged = record->Key + "." + ZipExtension;
  std::string content;
  if (!platform::MakeDirectories(folder) || !platform::ReadWholeFile(SourceFile(*record), &content) ||
      !platform::WriteFileAtomically(folder + "/" + staged, content))
    return {};
  return UPDLocation + "/" + base + "/" + staged;
}

}  // namespace updatra
