/*
 * Keeps a process-wide list of open, read-locked document files under one mutex. LockDocumentFile
 * adds or removes entries, and HeldDocumentLock wraps it so that each holder keeps at most one.
 */
#include "clientkit/core/LockedDocuments.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <list>
#include <mutex>

#include "platform/OutsideFile.h"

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
        // The latest lock of the path goes first: nested views release in the reverse order.
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            if (it->path == path) {
                close(it->fd);
                // std::next(it).base() is the forward iterator to the element it points at, which
                // is what erase needs.
                files.erase(std::next(it).base());
                break;
            }
        }
        return 0;
    }
    if (path.isEmpty()) return 1;
    const int fd = platform::OpenOutsideFile(QFile::encodeName(path).constData());
    if (fd < 0) return 1;
    // With l_start and l_len zero, the lock covers the whole file, including bytes added later.
    struct flock region = {};
    region.l_type = F_RDLCK;
    region.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait: a conflicting lock fails at once, and the descriptor is closed.
    if (fcntl(fd, F_OFD_SETLK, &region) != 0) {
        close(fd);
        return 1;
    }
    files.push_back({path, fd});
    return 0;
}

int HeldDocumentLock::Take(const QString& path)
{
    // Releasing first means a failed Take leaves nothing held.
    Release();
    if (LockDocumentFile(path, true) != 0) return 1;
    path_ = path;
    return 0;
}

void HeldDocumentLock::Release()
{
    if (!path_.isEmpty()) LockDocumentFile(path_, false);
    path_.clear();
}

int LockedDocumentCount()
{
    std::lock_guard<std::mutex> guard(lockedMutex);
    return int(LockedFiles().size());
}

}  // namespace clientkit
