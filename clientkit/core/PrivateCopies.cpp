/*
 * Makes and checks the private working copies that a review and a later signature rely on. Each
 * new file comes from NewPrivateFile, a unique name built from the working-copy pattern and the
 * caller's suffix and opened by mkstemps. WritePrivateFile fills it from memory, while
 * CopyToPrivateFile streams a source into it through ReadBlocks, which feeds the same blocks to a
 * SHA-256 hash. RegularFileDigest reuses ReadBlocks with a sink that accepts every block, and
 * StillAsReviewed and ReviewedFileNow compare such digests with the one taken at review time. Any
 * failure after a file is made unlinks it, so a caller gets either a whole file and its path or
 * nothing.
 */
#include "clientkit/core/PrivateCopies.h"

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "clientkit/core/ClientTempFiles.h"
#include "platform/OutsideFile.h"

namespace clientkit {

namespace {

// Loops because write may store fewer bytes than asked. A call interrupted before writing anything
// is retried, and any other error returns false, leaving the part already written. A size of 0
// returns true without any write.
bool WriteAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// Reads the regular file at path in blocks, at most maxBytes, handing each block to take; false
// when it cannot be read whole within the bound or take refuses a block.
bool ReadBlocks(const QString& path, qint64 maxBytes, QCryptographicHash& hash,
                const std::function<bool(const char*, qsizetype)>& take)
{
    const int fd = platform::OpenOutsideFile(QFile::encodeName(path).constData());
    if (fd < 0) return false;
    // One 64 KiB block (1 << 16 = 65536 bytes) is reused for every read, so memory stays the same
    // whatever the file's size.
    QByteArray block(1 << 16, Qt::Uninitialized);
    qint64 total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, block.data(), size_t(block.size()));
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes is the end of the file and the only way out of the loop that succeeds;
        // a negative one is an error other than an interruption.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // The running total is checked before the block is hashed or handed on. With maxBytes
        // 100000, the second 65536-byte block brings it to 131072 and fails, although the first
        // block was already given to take. A file of exactly maxBytes still passes.
        total += n;
        if (total > maxBytes) {
            ok = false;
            break;
        }
        hash.addData(QByteArrayView(block.constData(), n));
        if (!take(block.constData(), n)) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

// A new empty private file with suffix: its descriptor, and its name in name; -1 when none.
int NewPrivateFile(const QString& suffix, QByteArray& name)
{
    // A slash would put the name in another folder, and a NUL would cut the encoded name short, so
    // either one refuses the file before anything is made.
    if (suffix.contains(u'/') || suffix.contains(QChar(0))) return -1;
    name = QFile::encodeName(WorkingCopyPattern(WorkingCopyFolder()) + suffix);
    // mkstemps counts the suffix in bytes, so its length is taken from the encoded suffix, not
    // from the QString's character count. The XXXXXX before it are replaced in name itself.
    return mkstemps(name.data(), int(QFile::encodeName(suffix).size()));
}

}  // namespace

bool WritePrivateFile(const QByteArray& content, const QString& suffix, QString& path)
{
    QByteArray name;
    const int fd = NewPrivateFile(suffix, name);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, content.constData(), content.size());
    // A failed close counts like a failed write: the half-made file is unlinked, and path is set
    // only when both succeed.
    if (close(fd) != 0 || !written) {
        unlink(name.constData());
        return false;
    }
    path = QFile::decodeName(name);
    return true;
}

bool CopyToPrivateFile(const QString& source, const QString& suffix, qint64 maxBytes, QString& path,
                       QByteArray* digest)
{
    // Refused before a private file is made: no regular file, no copy.
    if (!platform::IsRegularFile(QFile::encodeName(source).constData())) return false;
    QByteArray name;
    const int fd = NewPrivateFile(suffix, name);
    if (fd < 0) return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The lambda writes each block into the private file while ReadBlocks hashes the same block,
    // so the digest covers exactly the bytes copied. A refused write stops the read at once.
    const bool copied =
        ReadBlocks(source, maxBytes, hash, [fd](const char* data, qsizetype size) { return WriteAll(fd, data, size); });
    if (close(fd) != 0 || !copied) {
        unlink(name.constData());
        return false;
    }
    path = QFile::decodeName(name);
    // The digest is handed back only on success; a failed copy leaves the caller's digest as it
    // was.
    if (digest) *digest = hash.result();
    return true;
}

void OwnedPrivateFile::Remove()
{
    // Clearing after the unlink makes a second Remove, and the destructor after an explicit
    // Remove, do nothing.
    if (!path_.isEmpty()) unlink(QFile::encodeName(path_).constData());
    path_.clear();
}

QByteArray RegularFileDigest(const QString& path, qint64 maxBytes)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The sink accepts every block, so only an unreadable file or one over maxBytes gives an empty
    // result.
    if (!ReadBlocks(path, maxBytes, hash, [](const char*, qsizetype) { return true; })) return {};
    return hash.result();
}

bool StillAsReviewed(const QString& copy, const QString& original, const QByteArray& digest)
{
    // An empty digest never matches, so a document without a recorded digest is never taken as
    // reviewed. Both files are read again in full, and either one unreadable or over the bound
    // gives an empty digest that differs from the recorded one.
    return !digest.isEmpty() && RegularFileDigest(copy, MAX_REVIEWED_FILE_BYTES) == digest &&
           RegularFileDigest(original, MAX_REVIEWED_FILE_BYTES) == digest;
}

QString ChangedSinceReviewMessage(const QStringList& paths)
{
    return QStringLiteral("Questi documenti sono stati modificati dopo la revisione e non sono stati firmati:\n\n%1")
        .arg(paths.join(QLatin1Char('\n')));
}

ReviewedFile ReviewedFileNow(const QString& original, const QByteArray& digest)
{
    struct stat st;
    // Only a missing entry, or a missing folder on the way to it, counts as removed. lstat does
    // not follow a link, so a dangling link is still present, and an lstat failing for other
    // reasons falls through to the digest, which then reports UNREADABLE.
    if (lstat(QFile::encodeName(original).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return ReviewedFile::REMOVED;
    const QByteArray now = RegularFileDigest(original, MAX_REVIEWED_FILE_BYTES);
    if (now.isEmpty()) return ReviewedFile::UNREADABLE;
    return now == digest ? ReviewedFile::AS_REVIEWED : ReviewedFile::CHANGED;
}

QString ReviewedFileText(ReviewedFile what)
{
    switch (what) {
    case ReviewedFile::CHANGED: return QStringLiteral("è stato modificato");
    case ReviewedFile::REMOVED: return QStringLiteral("è stato rimosso");
    case ReviewedFile::UNREADABLE: return QStringLiteral("non può più essere letto");
    case ReviewedFile::AS_REVIEWED: break;
    }
    // AS_REVIEWED, and any value outside the enum, gives an empty string.
    return {};
}

}  // namespace clientkit
