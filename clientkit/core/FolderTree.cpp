/*
 * Walks a folder tree through open descriptors in a fixed order and reports each regular file and
 * folder to a callback; ListFolderEntries uses this walk to collect absolute paths, adding the
 * root last. WalkBelow reads one folder's names, sorts them into kinds without following links,
 * visits the sorted files, then handles each sorted sub-folder in turn. It opens that sub-folder
 * relative to its parent, visits it and recurses into it. Any failure to read or open, or a false
 * from the callback, stops the whole walk with false.
 */
#include "clientkit/core/FolderTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/FolderEntries.h"
#include "platform/MountBoundary.h"

namespace clientkit {

namespace {

// Walks the folder open at fd, which is root + relative; fd stays the caller's.
bool WalkBelow(int fd, const std::string& root, const std::string& relative, const FolderVisit& visit,
               std::string* odd)
{
    std::vector<std::string> names, folders;
    std::vector<std::pair<std::string, platform::FileIdentity>> files;
    if (!platform::FolderEntryNames(fd, names)) return false;
    for (const std::string& name : names) {
        struct stat st;
        // An entry that vanished since the names were read is skipped.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) files.emplace_back(name, platform::FileIdentity{st.st_dev, st.st_ino});
        else if (S_ISDIR(st.st_mode)) folders.push_back(name);
        else if (odd && odd->empty()) *odd = root + relative + '/' + name;
    }
    // Sorting is by plain byte comparison of the names, so the order does not depend on how the
    // folder lists them.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(folders.begin(), folders.end());
    for (const auto& [file, identity] : files)
        if (!visit(relative + '/' + file, false, identity)) return false;
    for (const std::string& sub : folders) {
        // O_NOFOLLOW makes a sub-folder that was swapped for a link fail to open, and that ends
        // the walk.
        const int child = openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return false;
        // The folder opened, whatever stood at its name when the entries were looked at.
        const std::optional<platform::FileIdentity> identity = platform::IdentityOf(child);
        // A folder of another mount is left out, as if it were not there.
        const bool walked = identity && (platform::CrossesMount(fd, child) ||
                                         (visit(relative + '/' + sub, true, *identity) &&
                                          WalkBelow(child, root, relative + '/' + sub, visit, odd)));
        close(child);
        // The child is closed before returning either way, so only the folders on the current path
        // stay open.
        if (!walked) return false;
    }
    return true;
}

}  // namespace

bool WalkFolderTree(const std::string& root, const FolderVisit& visit, std::string* odd,
                    platform::FileIdentity* rootIdentity)
{
    // O_NOFOLLOW refuses a root that is itself a link.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const std::optional<platform::FileIdentity> identity = platform::IdentityOf(fd);
    // rootIdentity is written as soon as the root is known, even when the walk below fails
    // afterwards.
    if (identity && rootIdentity) *rootIdentity = *identity;
    const bool walked = identity && WalkBelow(fd, root, std::string(), visit, odd);
    close(fd);
    return walked;
}

bool ListFolderEntries(const QString& folder, QList<FolderEntry>& entries, QString& odd)
{
    entries.clear();
    odd.clear();
    QString root = folder;
    while (root.size() > 1 && root.endsWith(u'/')) root.chop(1);
    const std::string base = root.toStdString();
    std::string oddPath;
    platform::FileIdentity rootIdentity;
    const bool listed = WalkFolderTree(
        base,
        [&](const std::string& relative, bool isFolder, const platform::FileIdentity& identity) {
            entries.append({QString::fromStdString(base + relative), isFolder, identity});
            return true;
        },
        &oddPath, &rootIdentity);
    odd = QString::fromStdString(oddPath);
    // On failure, entries keeps whatever the walk appended so far, without the root.
    if (!listed) return false;
    entries.append({root, true, rootIdentity});
    return true;
}

}  // namespace clientkit
