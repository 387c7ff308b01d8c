/*
 * Reserves a unique name beside the target for the service to write into, then either renames what
 * was written over the target or removes it. The constructor creates and unlinks a temporary file
 * so that only the name is kept. Commit copies an existing target's permission bits onto the
 * written file and renames it into place. Drop, which the destructor also runs, unlinks it. Once
 * either has run, path_ is empty, so Written and Commit answer false.
 */
#include "shellext/helper/PendingOutput.h"

#include <QFile>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shellext {

PendingOutput::PendingOutput(const QString& target) : target_(target)
{
    // The name is taken and left free at once: the service writes its own file there, with the
    // mode of a new file.
    QByteArray pattern = QFile::encodeName(target + QStringLiteral(".tmpXXXXXX"));
    // XXXXXX becomes random characters, as in "a.pdf.tmpa1B2c3". On failure path_ stays empty.
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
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
    // Because lstat does not follow links, a link or any other non-regular target ends the commit.
    if (lstat(target.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            Drop();
            return false;
        }
        // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        chmod(path.constData(), st.st_mode & 07777);
    } else if (errno != ENOENT) {
        Drop();
        return false;
    }
    if (!Written() || rename(path.constData(), target.constData()) != 0) {
        Drop();
        return false;
    }
    // Clearing keeps the destructor's Drop from unlinking the name afterwards.
    path_.clear();
    return true;
}

void PendingOutput::Drop()
{
    if (path_.isEmpty()) return;
    unlink(QFile::encodeName(path_).constData());
    path_.clear();
}

}  // namespace shellext
