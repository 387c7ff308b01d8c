#include "clientkit/core/LockedDocuments.h"

#include <fcntl.h>
#include <unistd.h>

#include <list>
#include <mutex>

namespace clientkit {

namespace {
std::mutex lockedMutex;
std::list<LockedFile>& LockedFiles()
{
    static std::list<LockedFile> files;
    return files;
}
}  // namespace

int LockDocumentFile(const QString& path, bool lock)
{
    std::lock_guard<std::mutex> guard(lockedMutex);
    auto& files = LockedFiles();
    if (!lock) {
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (it->path == path) {
                close(it->fd);
                files.erase(it);
                break;
            }
        }
        return 0;
    }
    if (path.isEmpty()) return 1;
    const int fd = open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct flock region = {};
    region.l_type = F_RDLCK;
    region.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &region) != 0) {
        close(fd);
        return 1;
    }
    files.push_back({path, fd});
    return 0;
}

int LockedDocumentCount()
{
    std::lock_guard<std::mutex> guard(lockedMutex);
    return int(LockedFiles().size());
}

}  // namespace clientkit
