// The client's temporary folder emptied, and the archives of protected folders and groups
// unpacked: both through the client kit's own code, which never follows a link.
#pragma once

#include <QString>
#include <QStringList>

namespace kdl {

// Empties folder (nothing for an empty path) and removes it, unless it is the clients'
// temporary folder, which stays, empty. Failures are left for the next start.
void EmptyTempFolder(const QString& folder);

// Unpacks the archive beside itself and appends the files of non-zero size it wrote to files.
// 0, or -1 when the archive cannot be read or is refused.
int ExtractArchive(const QString& archive, QStringList& files);

}  // namespace kdl
