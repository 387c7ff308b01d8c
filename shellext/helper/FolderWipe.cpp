#include "shellext/helper/FolderWipe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace shellext {

namespace {

// What the wipe of a tree does, found before anything is done.
struct TreeWork {
    dev_t device;
    std::vector<std::string> files;
    std::vector<std::string> links;
    std::vector<std::string> folders;  // each after the folders inside it
};

void Collect(const std::string& folder, TreeWork& work)
{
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
            if (st.st_dev == work.device) Collect(path, work);
        } else if (S_ISLNK(st.st_mode)) {
            work.links.push_back(path);
        } else if (S_ISREG(st.st_mode)) {
            work.files.push_back(path);
        }
    }
    work.folders.push_back(folder);
}

}  // namespace

int WipeFolder(const QString& folder, const WipeOneFile& wipe, const CheckWipe& check, int& code)
{
    code = 0;
    const std::string root = folder.toStdString();
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    TreeWork work{st.st_dev, {}, {}, {}};
    Collect(root, work);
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
    for (const std::string& path : work.links) unlink(path.c_str());
    for (const std::string& path : work.folders) rmdir(path.c_str());
    return 0;
}

}  // namespace shellext
