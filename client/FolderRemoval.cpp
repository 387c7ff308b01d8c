#include "client/FolderRemoval.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/KdlServiceClient.h"
#include "platform/OutsideFile.h"

namespace kdl {

namespace {

const QString LEFT_OVER = QStringLiteral(
    "La cartella %1 non è stata eliminata del tutto: alcuni elementi sono rimasti al loro posto.");

bool ListTree(const std::string& folder, dev_t device, QList<FolderEntry>& entries, QString& odd)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    std::vector<std::string> files, folders;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        const std::string path = folder + '/' + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) files.push_back(name);
        else if (S_ISDIR(st.st_mode)) { if (st.st_dev == device) folders.push_back(name); }
        else if (odd.isEmpty()) odd = QString::fromStdString(path);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const std::string& file : files) entries.append({QString::fromStdString(folder + '/' + file), false});
    for (const std::string& sub : folders) {
        entries.append({QString::fromStdString(folder + '/' + sub), true});
        if (!ListTree(folder + '/' + sub, device, entries, odd)) return false;
    }
    return true;
}

}  // namespace

bool ListFolderEntries(const QString& folder, QList<FolderEntry>& entries, QString& odd)
{
    entries.clear();
    odd.clear();
    QString root = folder;
    while (root.size() > 1 && root.endsWith(u'/')) root.chop(1);
    struct stat st;
    if (lstat(root.toUtf8().constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!ListTree(root.toStdString(), st.st_dev, entries, odd)) return false;
    entries.append({root, true});
    return true;
}

int RemoveFolderContents(CQVWrapperClient& client, const QList<FolderEntry>& entries, bool secure, QString& err)
{
    if (entries.isEmpty()) return 1;
    for (const FolderEntry& entry : entries) {
        // A file replaced by something else since it was packed is not what was packed.
        if (entry.folder ||
            !platform::IsRegularFile(entry.path.toUtf8().constData(), platform::OutsideLinks::REFUSE))
            continue;
        if (secure) {
            const int wiped = client.WipeFile(2, entry.path, err);
            if (wiped != 0) return wiped;
        } else {
            unlink(entry.path.toUtf8().constData());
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
