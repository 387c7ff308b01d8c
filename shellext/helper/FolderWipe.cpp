#include "shellext/helper/FolderWipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace shellext {

namespace {

struct TreeWipe {
    const WipeOneFile& wipe;
    dev_t device;
    int firstCode = 0;
    bool stopped = false;  // no secure-erase engine: nothing more can be wiped
};

int WipeTree(const std::string& folder, TreeWipe& run)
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
            if (st.st_dev != run.device) continue;
            if (const int status = WipeTree(path, run)) return status;
        } else if (S_ISLNK(st.st_mode)) {
            unlink(path.c_str());
        } else if (S_ISREG(st.st_mode)) {
            int code = 0;
            if (const int status = run.wipe(QString::fromStdString(path), code)) return status;
            if (code != 0 && run.firstCode == 0) run.firstCode = code;
            run.stopped = code == 1;
        }
        if (run.stopped) return 0;
    }
    rmdir(folder.c_str());
    return 0;
}

}  // namespace

int WipeFolder(const QString& folder, const WipeOneFile& wipe, int& code)
{
    code = 0;
    const std::string root = folder.toStdString();
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    TreeWipe run{wipe, st.st_dev};
    const int status = WipeTree(root, run);
    code = run.firstCode;
    return status;
}

}  // namespace shellext
