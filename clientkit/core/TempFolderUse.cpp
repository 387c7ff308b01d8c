#include "clientkit/core/TempFolderUse.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clientkit/core/ClientTempFiles.h"
#include "platform/TreeRemoval.h"

namespace clientkit {

bool EmptyFolder(const QString& folder)
{
    const int fd = open(folder.toUtf8().constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool emptied = platform::EmptyFolderAt(fd, TEMP_IN_USE_NAME);
    close(fd);
    return emptied;
}

bool RemovePath(const QString& path)
{
    return platform::RemovePath(path.toUtf8().toStdString());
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
    // The folder as it is now, whatever its path leads to later; and the user's own, or nothing
    // of it is touched.
    const int folderFd =
        open(ClientTempFolder().toUtf8().constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (folderFd < 0) return false;
    if (fstat(folderFd, &st) != 0 || st.st_uid != geteuid()) {
        close(folderFd);
        return false;
    }
    const int fd = openat(folderFd, TEMP_IN_USE_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && emptyWhenAlone && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const bool ok = platform::EmptyFolderAt(folderFd, TEMP_IN_USE_NAME);
        if (emptied) *emptied = ok;
    }
    close(folderFd);
    if (fd < 0) return false;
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
