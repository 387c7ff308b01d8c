/*
 * Makes private working files in the client temporary folder and copies outside files into them.
 * It also keeps one process-wide list of working outputs: each WorkingOutputNote adds names to it
 * and takes them out when destroyed. RemoveWorkingOutputs unlinks whatever is listed at that
 * moment.
 */
#include "client/WorkingFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>
#include <utility>
#include <vector>

#include "clientkit/core/ClientTempFiles.h"
#include "platform/AtomicFile.h"
#include "platform/OutsideFile.h"

namespace kdl {

namespace {

// Reads in 64 KiB blocks until end of file, retrying on EINTR and finishing partial writes; a
// write of zero bytes counts as failure, so the loop cannot spin.
bool CopyBytes(int from, int to)
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

// The names that the roads under way have noted.
QStringList& NotedOutputs()
{
    static QStringList noted;
    return noted;
}

int MakeUnique(const QString& folder, const QString& extension, QString& name)
{
    QByteArray pattern = (clientkit::WorkingCopyPattern(folder) + extension.toLower()).toUtf8();
    // The suffix length tells mkostemps how many trailing bytes of pattern are the extension, so
    // the random part is made just before it.
    const int fd = mkostemps(pattern.data(), int(extension.toUtf8().size()), O_CLOEXEC);  // mode 0600
    if (fd >= 0) name = QString::fromUtf8(pattern);
    return fd;
}

}  // namespace

QString LastExtension(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot);
}

bool CreateWorkingFile(const QString& extension, QString& name)
{
    const int fd = MakeUnique(clientkit::ClientTempFolder(), extension, name);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool MakeWorkingCopy(const QString& source, const QString& extension, QString& copy)
{
    const int from = platform::OpenOutsideFile(source.toUtf8().constData());
    if (from < 0) return false;
    const int to = MakeUnique(clientkit::ClientTempFolder(), extension, copy);
    const bool ok = to >= 0 && CopyBytes(from, to);
    close(from);
    // When the copy was made but copying or closing failed, it is unlinked so no partial copy
    // stays; when none was made there is nothing to remove.
    if (to >= 0 && (close(to) != 0 || !ok)) {
        unlink(copy.toUtf8().constData());
        return false;
    }
    return ok;
}

WorkingOutputNote::~WorkingOutputNote()
{
    // removeOne takes out one occurrence per name, so a name noted by two notes stays listed until
    // both go.
    for (const QString& name : names_) NotedOutputs().removeOne(name);
}

void WorkingOutputNote::Add(const QString& name)
{
    names_ << name;
    NotedOutputs() << name;
}

void RemoveWorkingOutputs()
{
    // Removed by name, as the roads remove them: each name was made unique by this program in the
    // user's own temporary folder, and stays the road's for as long as it is noted.
    for (const QString& name : std::exchange(NotedOutputs(), {})) unlink(QFile::encodeName(name).constData());
}

}  // namespace kdl
