#include "clientkit/core/ClientTempFiles.h"

#include <QByteArray>
#include <QDir>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/KnownFolders.h"

namespace clientkit {

QString ClientTempFolder()
{
    return QString::fromStdString(platform::LocalAppDataFolder()) + QStringLiteral("/KDL/temp");
}

bool CreateClientTempFolder()
{
    const QByteArray folder = ClientTempFolder().toUtf8();
    QDir().mkpath(QString::fromUtf8(folder));
    struct stat st;
    if (lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return chmod(folder.constData(), 0700) == 0;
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
