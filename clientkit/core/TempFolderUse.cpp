#include "clientkit/core/TempFolderUse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "clientkit/core/ClientTempFiles.h"

namespace clientkit {

namespace {

// Empties the folder open at dirFd; the descriptor is consumed.
bool EmptyAt(int dirFd)
{
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, TEMP_IN_USE_NAME) == 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !EmptyAt(child)) ok = false;
            if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dirfd(dir), name, 0) != 0) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

}  // namespace

bool EmptyFolder(const QString& folder)
{
    const int fd = open(folder.toUtf8().constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    return EmptyAt(fd);
}

TempFolderUse::~TempFolderUse()
{
    End();
}

bool TempFolderUse::Begin(bool emptyWhenAlone, bool* emptied)
{
    if (emptied) *emptied = false;
    End();
    if (!CreateClientTempFolder()) return false;
    const QByteArray folder = ClientTempFolder().toUtf8();
    struct stat st;
    if (lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    const QByteArray lockPath = folder + '/' + TEMP_IN_USE_NAME;
    const int fd = open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (emptyWhenAlone && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const bool ok = EmptyFolder(QString::fromUtf8(folder));
        if (emptied) *emptied = ok;
    }
    // The change to shared is not atomic; nothing of this program lies in the folder yet.
    if (flock(fd, LOCK_SH) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void TempFolderUse::End()
{
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

}  // namespace clientkit
