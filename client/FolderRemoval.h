// A folder's tree as one operation packs it, and the removal of exactly what was packed.
#pragma once

#include <QList>
#include <QString>

namespace kdl {

class CQVWrapperClient;

struct FolderEntry {
    QString path;
    bool folder = false;
};

// The entries of folder in packing order: the files of a folder in name order, then each
// sub-folder's own entry followed by its tree; the folder itself last. Links are never followed
// and sub-folders on another file system are left out, as the archive leaves them. False when
// the folder cannot be read; odd names the first entry that is neither a regular file nor a
// folder (a link, FIFO, socket or device), which is not listed.
bool ListFolderEntries(const QString& folder, QList<FolderEntry>& entries, QString& odd);

// Removes exactly the listed entries, nothing created since: files by the service's secure wipe
// when secure (the first failure stops everything after it, and nothing falls back to a plain
// deletion) or by unlinking; folders once emptied, the deepest first. 0 when the folder is gone;
// otherwise the failure's code (1 when entries remain) with err saying what happened.
int RemoveFolderContents(CQVWrapperClient& client, const QList<FolderEntry>& entries, bool secure, QString& err);

}  // namespace kdl
