#include "client/ClientFolders.h"

#include <QDir>

#include <unistd.h>

#include "clientkit/core/Archives.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"

namespace kdl {

void EmptyTempFolder(const QString& folder)
{
    if (folder.isEmpty()) return;
    clientkit::EmptyFolder(folder);
    if (QDir::cleanPath(folder) != QDir::cleanPath(clientkit::ClientTempFolder()))
        rmdir(folder.toUtf8().constData());
}

int ExtractArchive(const QString& archive, QStringList& files)
{
    return clientkit::ExtractArchive(archive, files) == 0 ? 0 : -1;
}

}  // namespace kdl
