// A folder's tree in packing order: the one walk that the folder archive and the removal of what
// it packed both follow, so that the removal takes exactly what the archive holds.
#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <string>

#include "platform/AtomicOutput.h"

namespace clientkit {

// Visits the tree below root in packing order: the files of a folder in name order, then each
// sub-folder (visited itself, then its tree). relative is the entry's path below root, with its
// leading '/'; identity the file or folder the walk found there. Links are never followed,
// sub-folders of another mount are left out, and anything but a regular file or a folder is not
// visited: odd, when given, names the first one. rootIdentity, when given, receives the folder
// walked at root. False when root is no folder, a folder cannot be read or visit answers false.
using FolderVisit =
    std::function<bool(const std::string& relative, bool folder, const platform::FileIdentity& identity)>;
bool WalkFolderTree(const std::string& root, const FolderVisit& visit, std::string* odd = nullptr,
                    platform::FileIdentity* rootIdentity = nullptr);

struct FolderEntry {
    QString path;
    bool folder = false;
    platform::FileIdentity identity;  // what the walk found at path
};

// The entries of folder in packing order, the folder itself last; odd as for WalkFolderTree.
bool ListFolderEntries(const QString& folder, QList<FolderEntry>& entries, QString& odd);

}  // namespace clientkit
