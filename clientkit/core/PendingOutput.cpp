#include "clientkit/core/PendingOutput.h"

#include <QFile>

#include "clientkit/core/FileNames.h"
#include "platform/AtomicOutputHook.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clientkit {

PendingOutput::PendingOutput(const QString& target, std::optional<platform::FileIdentity> replaces)
    : target_(target), replaces_(replaces)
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

platform::Placed PendingOutput::Commit()
{
    const std::string target = QFile::encodeName(target_).toStdString();
    const std::string path = QFile::encodeName(path_).toStdString();
    // The file under the free name itself, held, whatever is put at that name meanwhile: a link
    // there is not followed, and nothing is waited for.
    const int held = path_.isEmpty() ? -1 : open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (held < 0 || fstat(held, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (held >= 0) close(held);
        Drop();
        return platform::Placed::FAILED;
    }
    const platform::FileIdentity written{st.st_dev, st.st_ino};
    platform::RunWriterHook(path.c_str(), LUMADEX_WRITER_ACTS);
    if (replaces_ && lstat(target.c_str(), &st) == 0 && platform::FileIdentity{st.st_dev, st.st_ino} == *replaces_)
        chmod(("/proc/self/fd/" + std::to_string(held)).c_str(), st.st_mode & 0777);
    close(held);
    // Only the file looked at: whatever took the free name since stays where it is.
    const platform::Placed placed = platform::PlaceFile(path, target, replaces_, written);
    if (placed != platform::Placed::PLACED) {
        // The output, unless another program's file came to stand under its name in between.
        platform::RemoveIfSame(path, written);
        path_.clear();
        return placed;
    }
    made_ = written;
    path_.clear();
    return placed;
}

void PendingOutput::Drop()
{
    if (path_.isEmpty()) return;
    unlink(QFile::encodeName(path_).constData());
    path_.clear();
}

}  // namespace clientkit
