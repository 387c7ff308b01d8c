#include "clientkit/core/PendingOutput.h"

#include <QFile>

#include "clientkit/core/FileNames.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace clientkit {

PendingOutput::PendingOutput(const QString& target) : target_(target)
{
    // The name is taken and left free at once: the service writes its own file there, with the
    // mode of a new file. It ends in the target's extension, which tells what the file is (an
    // archive's kind, say) to whatever reads it before it is moved into place.
    const QString extension = GetExtension(target);
    const QByteArray suffix = extension.isEmpty() ? QByteArray() : QFile::encodeName(u'.' + extension);
    QByteArray pattern = QFile::encodeName(target + QStringLiteral(".tmpXXXXXX")) + suffix;
    const int fd = mkostemps(pattern.data(), int(suffix.size()), O_CLOEXEC);
    if (fd < 0) return;
    close(fd);
    unlink(pattern.constData());
    path_ = QFile::decodeName(pattern);
}

PendingOutput::~PendingOutput()
{
    Drop();
}

bool PendingOutput::Written() const
{
    struct stat st;
    return !path_.isEmpty() && lstat(QFile::encodeName(path_).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PendingOutput::Commit()
{
    const QByteArray target = QFile::encodeName(target_);
    const QByteArray path = QFile::encodeName(path_);
    struct stat st;
    if (lstat(target.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            Drop();
            return false;
        }
        chmod(path.constData(), st.st_mode & 07777);
    } else if (errno != ENOENT) {
        Drop();
        return false;
    }
    if (!Written() || rename(path.constData(), target.constData()) != 0) {
        Drop();
        return false;
    }
    path_.clear();
    return true;
}

void PendingOutput::Drop()
{
    if (path_.isEmpty()) return;
    unlink(QFile::encodeName(path_).constData());
    path_.clear();
}

}  // namespace clientkit
