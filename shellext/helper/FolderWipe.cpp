#include "shellext/helper/FolderWipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace shellext {

namespace {

int WipeTree(const std::string& folder, dev_t device, const WipeOneFile& wipe)
{
    // Names first, then the work: the wipe changes the folder being read.
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    for (const std::string& name : names) {
        const std::string path = folder + '/' + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device) continue;
            if (const int result = WipeTree(path, device, wipe)) return result;
        } else if (S_ISLNK(st.st_mode)) {
            unlink(path.c_str());
        } else if (S_ISREG(st.st_mode)) {
            int code = 0;
            const int status = wipe(QString::fromStdString(path), code);
            if (status != 0) return status;
            if (code == 1) return 1;
        }
    }
    rmdir(folder.c_str());
    return 0;
}

}  // namespace

int WipeFolder(const QString& folder, const WipeOneFile& wipe)
{
    const std::string root = folder.toStdString();
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return WipeTree(root, st.st_dev, wipe);
}

}  // namespace shellext
