#include "clientkit/core/FolderTree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace clientkit {

namespace {

bool WalkBelow(const std::string& root, const std::string& relative, dev_t device,
               const std::function<bool(const std::string&, bool)>& visit, std::string* odd)
{
    const std::string folder = root + relative;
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
        else if (odd && odd->empty()) *odd = path;
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const std::string& file : files)
        if (!visit(relative + '/' + file, false)) return false;
    for (const std::string& sub : folders) {
        if (!visit(relative + '/' + sub, true) || !WalkBelow(root, relative + '/' + sub, device, visit, odd)) return false;
    }
    return true;
}

}  // namespace

bool WalkFolderTree(const std::string& root, const std::function<bool(const std::string&, bool)>& visit, std::string* odd)
{
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return WalkBelow(root, std::string(), st.st_dev, visit, odd);
}

bool ListFolderEntries(const QString& folder, QList<FolderEntry>& entries, QString& odd)
{
    entries.clear();
    odd.clear();
    QString root = folder;
    while (root.size() > 1 && root.endsWith(u'/')) root.chop(1);
    const std::string base = root.toStdString();
    std::string oddPath;
    const bool listed = WalkFolderTree(
        base,
        [&](const std::string& relative, bool isFolder) {
            entries.append({QString::fromStdString(base + relative), isFolder});
            return true;
        },
        &oddPath);
    odd = QString::fromStdString(oddPath);
    if (!listed) return false;
    entries.append({root, true});
    return true;
}

}  // namespace clientkit
