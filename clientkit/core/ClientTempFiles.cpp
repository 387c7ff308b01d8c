#include "clientkit/core/ClientTempFiles.h"

#include <QByteArray>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/KnownFolders.h"

namespace clientkit {

QString ClientTempFolder()
{
    return QString::fromStdString(platform::LocalAppDataFolder()) + QStringLiteral("/KDL/temp");
}

namespace {

// Whether the folder open at fd is the caller's; the descriptor is closed when it is not.
bool Owned(int& fd)
{
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
        close(fd);
        fd = -1;
    }
    return fd >= 0;
}

// The folder name of the folder open at parentFd, made when missing; -1 when it is a link or not
// the caller's. The parent's descriptor is closed.
int OwnFolderAt(int parentFd, const char* name)
{
    mkdirat(parentFd, name, 0700);
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parentFd);
    return Owned(fd) ? fd : -1;
}

}  // namespace

bool CreateClientTempFolder()
{
    // Each folder on the way is looked at before anything is made in it or changed of it: one
    // that belongs to somebody else (root started with another user's HOME) is refused as it is.
    const std::string data = platform::LocalAppDataFolder();
    int fd = data.empty() ? -1 : open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!Owned(fd) || (fd = OwnFolderAt(fd, "KDL")) < 0 || (fd = OwnFolderAt(fd, "temp")) < 0) return false;
    struct stat st;
    const bool usable = fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0);
    close(fd);
    return usable;
}

namespace {

const QString WORKING_COPY_PREFIX = QStringLiteral("kdltmp");

QString& OwnWorkingCopyFolder()
{
    static QString folder;
    return folder;
}

}  // namespace

QString WorkingCopyFolder()
{
    const QString& own = OwnWorkingCopyFolder();
    return own.isEmpty() ? ClientTempFolder() : own;
}

void SetWorkingCopyFolder(const QString& folder)
{
    OwnWorkingCopyFolder() = folder;
}

QString WorkingCopyPattern(const QString& folder)
{
    return folder + u'/' + WORKING_COPY_PREFIX + QStringLiteral("XXXXXX");
}

bool IsWorkingCopyName(const QString& path)
{
    return QStringView(path).mid(path.lastIndexOf(u'/') + 1).startsWith(WORKING_COPY_PREFIX);
}

bool MakeClientTempName(const QString& extension, QString& name)
{
    QByteArray pattern = (WorkingCopyPattern(WorkingCopyFolder()) + QStringLiteral(".tmp")).toUtf8();
    const int fd = mkstemps(pattern.data(), 4);  // mode 0600
    if (fd < 0) return false;
    close(fd);
    unlink(pattern.constData());
    name = QString::fromUtf8(pattern) + extension;
    return true;
}

bool IsInsideClientTempFolder(const QString& path)
{
    char* folder = realpath(ClientTempFolder().toUtf8().constData(), nullptr);
    if (!folder) return false;
    const QString root = QString::fromUtf8(folder) + u'/';
    free(folder);
    // The entry itself is not resolved: a link inside the folder is inside, whatever it names.
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash <= 0) return false;
    const QString name = path.mid(slash + 1);
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    char* parent = realpath(path.left(slash).toUtf8().constData(), nullptr);
    if (!parent) return false;
    const QString parentPath = QString::fromUtf8(parent) + u'/';
    free(parent);
    return parentPath.startsWith(root) || parentPath == root;
}

}  // namespace clientkit
