#include "updater/ListRules.h"

#include <QUtf8StringView>

#include <algorithm>
#include <cctype>
#include <map>

#include "updater/InstallFolder.h"
#include "updater/TextFile.h"

namespace updatra {
namespace {

// An extension names staged copies only: letters and digits.
bool PlainExtension(const std::string& extension) {
  return !extension.empty() && extension.size() <= 16 &&
         std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c); });
}

// Lists are UTF-8: a name in another encoding would become a file nobody asked for.
bool Utf8(const std::string& text) { return QUtf8StringView(text).isValidUtf8(); }

}  // namespace

std::optional<ListFault> FirstListFault(const updMaincls& list, const DestinationFolder& folderOf) {
  if (!PlainExtension(list.ZipExtension))
    return ListFault{ListFault::Extension, 0, 0, "extension not usable: " + list.ZipExtension};
  // Each installed file, the folder cleaned, with the record that installs it.
  std::map<std::string, size_t> installed;
  size_t position = 0;
  for (const updFilecls& record : list.DefaultFiles()) {
    ++position;
    auto fault = [&](ListFault::Kind kind, const std::string& why) { return ListFault{kind, position, 0, why}; };
    std::string names = "name not usable: " + record.Key + " " + record.FileName;
    if (!IsPlainName(record.Key) || !Utf8(record.Key)) return fault(ListFault::Key, names);
    if (!IsPlainName(record.FileName) || !Utf8(record.FileName)) return fault(ListFault::FileName, names);
    if (!Utf8(record.PositionFinal)) return fault(ListFault::DestinationText, names);
    if (!IsSha256Hex(record.Sha256) || !record.Size)
      return fault(ListFault::DigestOrSize, "no digest or size for " + record.Key);
    // A release the list's own service pack does not reach would be fetched again at every check.
    if (record.LastRelease > list.CurrentServicePack)
      return fault(ListFault::Release, "release " + std::to_string(record.LastRelease) + " of " + record.Key +
                                           " above service pack " + std::to_string(list.CurrentServicePack));
    if (!folderOf) continue;
    if (PlaceholderOutOfPlace(record.PositionFinal))
      return fault(ListFault::Placeholder,
                   "destination names @APP@ or @SYS32@ other than once at its start: " + record.PositionFinal);
    const std::optional<std::string> folder = folderOf(record.PositionFinal);
    if (!folder) return fault(ListFault::Destination, "destination outside the installation: " + record.PositionFinal);
    auto [first, added] = installed.emplace(*folder + "/" + record.FileName, position);
    if (!added) {
      const updFilecls& other = *list.DefaultFiles().Item(first->second);
      ListFault same = fault(ListFault::SameFile, "records " + other.Key + " and " + record.Key +
                                                      " install one file: " + record.FileName + " in " +
                                                      other.PositionFinal + " and in " + record.PositionFinal);
      same.earlier = first->second;
      return same;
    }
  }
  return std::nullopt;
}

}  // namespace updatra
