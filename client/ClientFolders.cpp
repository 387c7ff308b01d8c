/*
 * Wraps the client kit's folder and archive calls, and reduces any non-zero archive result to -1.
 */
#include "client/ClientFolders.h"

#include <QDir>

#include "clientkit/core/Archives.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"

namespace kdl {

void EmptyTempFolder(const QString& folder)
{
    if (folder.isEmpty()) return;
    // Both paths are cleaned first, so a trailing slash or a dot segment still matches the
    // temporary folder.
    if (QDir::cleanPath(folder) == QDir::cleanPath(clientkit::ClientTempFolder())) clientkit::EmptyFolder(folder);
    else clientkit::RemovePath(QDir::cleanPath(folder));
}

int ExtractArchive(const QString& archive, QStringList& files)
{
    return clientkit::ExtractArchive(archive, files) == 0 ? 0 : -1;
}

}  // namespace kdl
