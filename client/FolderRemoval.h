// The removal of exactly what one operation packed of a folder's tree (ListFolderEntries).
#pragma once

#include <QList>
#include <QString>

#include "clientkit/core/FolderTree.h"

namespace kdl {

class CQVWrapperClient;

using clientkit::FolderEntry;
using clientkit::ListFolderEntries;

// Removes exactly the listed entries, each only while its name holds what the walk found there,
// nothing created or put in their place since: files by the service's secure wipe when secure
// (the first failure stops everything after it, and nothing falls back to a plain deletion) or
// by a removal that carries that check; folders once emptied, the deepest first. 0 when the
// folder is gone; otherwise the failure's code (1 when entries remain) with err saying what
// happened.
int RemoveFolderContents(CQVWrapperClient& client, const QList<FolderEntry>& entries, bool secure, QString& err);

}  // namespace kdl
