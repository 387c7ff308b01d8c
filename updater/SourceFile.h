// The file a record of a list was made from, on the publisher's machine: the digest, the size
// and the staged copy all come from it. Before it signs, the publisher's tool asks whether the
// record still says what that file is, since an installation takes no other file than the one
// the record describes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "updater/UpdateList.h"

namespace updatra {

// The record's file: its name in its folder (Path) as this machine names it.
std::string SourceFile(const updFilecls& record);

struct SourceMismatch {
  size_t record = 0;        // the record's position in the list, from 1
  std::string file;         // SourceFile() of the record
  bool unreadable = false;  // the folder is here, the file is not there or cannot be read
  bool digestDiffers = false;
  bool sizeDiffers = false;
  std::string digest;  // the file's, when it was read
  uint64_t size = 0;
};

// The first record, in list order, whose file is at hand and is not the file it describes. A
// file is at hand when the record names a folder that this machine has and lets it read; the
// records of other folders, or of none, are taken as they are.
std::optional<SourceMismatch> FirstSourceMismatch(const updMaincls& list);

}  // namespace updatra
