#include "client/FolderRemoval.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "client/KdlServiceClient.h"
#include "platform/AtomicOutput.h"

namespace kdl {

namespace {

const QString LEFT_OVER = QStringLiteral(
    "La cartella %1 non è stata eliminata del tutto: alcuni elementi sono rimasti al loro posto.");

}  // namespace

int RemoveFolderContents(CQVWrapperClient& client, const QList<FolderEntry>& entries, bool secure, QString& err)
{
    if (entries.isEmpty()) return 1;
    for (const FolderEntry& entry : entries) {
        // A file replaced by something else since it was packed is not what was packed.
        if (entry.folder) continue;
        const std::string path = entry.path.toUtf8().toStdString();
        const std::optional<platform::FileIdentity> file = platform::RegularFileAt(path);
        if (!file) continue;
        if (secure) {
            const int wiped = client.WipeFile(2, entry.path, err);
            if (wiped != 0) return wiped;
        } else {
            // The file looked at, and only it.
            platform::RemoveIfSame(path, *file);
        }
    }
    // A folder entry comes before its own tree and the folder itself last: the deepest go first.
    QList<QString> folders;
    for (const FolderEntry& entry : entries) {
        if (entry.folder) folders.append(entry.path);
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const QString& a, const QString& b) { return a.count(u'/') > b.count(u'/'); });
    for (const QString& folder : folders) rmdir(folder.toUtf8().constData());
    struct stat st;
    if (lstat(entries.last().path.toUtf8().constData(), &st) != 0) return 0;
    err = LEFT_OVER.arg(entries.last().path);
    return 1;
}

}  // namespace kdl
