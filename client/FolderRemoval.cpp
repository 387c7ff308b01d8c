#include "client/FolderRemoval.h"

#include <sys/stat.h>

#include <algorithm>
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
        // Only the file the walk found, which is what was packed: a file put in its place since
        // stays.
        if (entry.folder) continue;
        const std::string path = entry.path.toUtf8().toStdString();
        if (secure) {
            // The service wipes by name: only a name that still holds that file is handed over.
            if (platform::RegularFileAt(path) != entry.identity) continue;
            const int wiped = client.WipeFile(2, entry.path, err);
            if (wiped != 0) return wiped;
        } else {
            platform::RemoveIfSame(path, entry.identity);
        }
    }
    // A folder entry comes before its own tree and the folder itself last: the deepest go first,
    // each only while it is the folder walked and empty.
    QList<FolderEntry> folders;
    for (const FolderEntry& entry : entries) {
        if (entry.folder) folders.append(entry);
    }
    std::stable_sort(folders.begin(), folders.end(), [](const FolderEntry& a, const FolderEntry& b) {
        return a.path.count(u'/') > b.path.count(u'/');
    });
    for (const FolderEntry& folder : folders)
        platform::RemoveIfSame(folder.path.toUtf8().toStdString(), folder.identity);
    struct stat st;
    if (lstat(entries.last().path.toUtf8().constData(), &st) != 0) return 0;
    err = LEFT_OVER.arg(entries.last().path);
    return 1;
}

}  // namespace kdl
