#include "viewers/common/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/FileNames.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {

namespace {

bool WriteAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size_t(size));
        if (n < 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

bool WritePrivateFile(const QByteArray& content, const QString& suffix, QString& path)
{
    if (suffix.contains(u'/') || suffix.contains(QChar(0))) return false;
    QByteArray name = QFile::encodeName(clientkit::ClientTempFolder() + QStringLiteral("/kdltmpXXXXXX") + suffix);
    const int fd = mkstemps(name.data(), int(QFile::encodeName(suffix).size()));
    if (fd < 0) return false;
    const bool written = WriteAll(fd, content.constData(), content.size());
    if (close(fd) != 0 || !written) {
        unlink(name.constData());
        return false;
    }
    path = QFile::decodeName(name);
    return true;
}

bool CopyToPrivateFile(const QString& source, QString& path)
{
    QByteArray content;
    if (ReadWholeFile(source, qsizetype(1) << 34, content) != 0) return false;
    const QString extension = clientkit::GetExtension(source);
    return WritePrivateFile(content, extension.isEmpty() ? QString() : QStringLiteral(".") + extension, path);
}

int ReadWholeFile(const QString& path, qsizetype maxBytes, QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    // One read to the end; the size is checked before and after, as the file may grow.
    if (file.size() > maxBytes) return NOT_CONVERTED;
    content = file.readAll();
    if (content.size() > maxBytes) {
        content.clear();
        return NOT_CONVERTED;
    }
    return file.error() == QFileDevice::NoError ? 0 : -1;
}

bool IsAcceptablePath(const QString& path)
{
    if (path.isEmpty() || path.contains(QChar(0)) || !path.startsWith(u'/')) return false;
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.size() >= PATH_MAX) return false;
    return QFileInfo(path).fileName().size() > 0 && QFile::encodeName(QFileInfo(path).fileName()).size() <= NAME_MAX;
}

}  // namespace viewers
