#include "shellext/helper/FolderWipe.h"

#include <QUtf8StringView>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/AtomicOutput.h"
#include "platform/FolderEntries.h"
#include "platform/MountBoundary.h"

namespace shellext {

namespace {

// A link of the tree as it was found.
struct LinkFound {
    std::string name;
    platform::FileIdentity identity;
};

// A folder of the tree as it was found: its links and sub-folders by name, so that the removal
// goes through the same folders (each checked to be still the one found), never through a path.
struct FolderFound {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<LinkFound> links;
    std::vector<FolderFound> folders;
};

struct TreeWork {
    std::vector<std::string> files;  // paths for the service
    bool unnamed = false;            // a file whose path no text can carry was left
    FolderFound root;
};

// Whether the bytes are UTF-8: only such a path reaches the service as the same file.
bool IsUtf8(const std::string& bytes)
{
    return QUtf8StringView(bytes).isValidUtf8();
}

// Opens the folder name of parentFd, never through a link, and only when it is still the folder
// found (when given).
int OpenFolder(int parentFd, const std::string& name, const FolderFound* found = nullptr)
{
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || (found && (st.st_dev != found->device || st.st_ino != found->inode)))) {
        close(fd);
        return -1;
    }
    return fd;
}

void Collect(int fd, const std::string& path, FolderFound& folder, TreeWork& work)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
    std::vector<std::string> names;
    platform::FolderEntryNames(fd, names);
    for (const std::string& name : names) {
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int child = OpenFolder(fd, name);
            if (child < 0) continue;
            if (!platform::CrossesMount(fd, child)) {
                folder.folders.push_back({name, 0, 0, {}, {}});
                Collect(child, path + '/' + name, folder.folders.back(), work);
            }
            close(child);
        } else if (S_ISLNK(st.st_mode)) {
            folder.links.push_back({name, {st.st_dev, st.st_ino}});
        } else if (S_ISREG(st.st_mode)) {
            if (IsUtf8(path + '/' + name)) work.files.push_back(path + '/' + name);
            else work.unnamed = true;
        }
    }
}

// Removes what was found of the folder name of parentFd: its links (the very ones found), its
// sub-folders, then the folder itself once empty. Whatever took one of their names since stays.
void RemoveFound(int parentFd, const FolderFound& folder)
{
    const int fd = OpenFolder(parentFd, folder.name, &folder);
    if (fd < 0) return;
    for (const LinkFound& link : folder.links) platform::RemoveIfSameAt(fd, link.name.c_str(), link.identity);
    for (const FolderFound& sub : folder.folders) RemoveFound(fd, sub);
    close(fd);
    platform::RemoveIfSameAt(parentFd, folder.name.c_str(), {folder.device, folder.inode});
}

}  // namespace

int WipeFolder(const QString& folder, const WipeOneFile& wipe, const CheckWipe& check, int& code)
{
    code = 0;
    std::string root = folder.toStdString();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const size_t slash = root.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : root.substr(0, slash);
    TreeWork work;
    work.root.name = slash == std::string::npos ? root : root.substr(slash + 1);
    const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return 0;
    const int rootFd = OpenFolder(parentFd, work.root.name);
    if (rootFd < 0) {
        close(parentFd);
        return 0;
    }
    Collect(rootFd, root, work.root, work);
    close(rootFd);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{parentFd};
    // A tree without files would otherwise be removed without the engine ever being asked.
    if (work.files.empty()) {
        if (const int status = check(code)) return status;
        if (code != 0) return 0;
    }
    for (const std::string& path : work.files) {
        int fileCode = 0;
        if (const int status = wipe(QString::fromStdString(path), fileCode)) return status;
        if (fileCode != 0 && code == 0) code = fileCode;
        if (fileCode == 1) {
            code = 1;
            return 0;
        }
    }
    if (work.unnamed && code == 0) code = UNNAMED_FILE;
    RemoveFound(parentFd, work.root);
    return 0;
}

}  // namespace shellext
