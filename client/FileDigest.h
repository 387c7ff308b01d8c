// The check that a document did not change between its opening and an operation on it.
#pragma once

#include <QByteArray>
#include <QString>

namespace kdl {

// Failures of the digest itself, after the file was read (-1 when it cannot be opened as a
// regular file or read whole).
enum Sha1Failure : int {
    SHA1_NO_CONTEXT = 1,  // no digest context could be made
    SHA1_NO_HASH = 2,     // SHA-1 could not be set up
    SHA1_NOT_HASHED = 3,  // the bytes could not be hashed
    SHA1_NO_LENGTH = 4,   // the digest's length could not be told
    SHA1_NO_VALUE = 5,    // the digest could not be read
};

// SHA-1 of the file's bytes, streamed: 0, -1 for a file that is not regular or cannot be read
// whole (a FIFO is never waited on), or one of Sha1Failure. Blocking: see WaitingWork.h.
int ComputeFileSha1(const QString& path, QByteArray& digest);
// True only when the file can be read and its SHA-1 equals digest (an empty digest never does).
bool IsFileUnchanged(const QString& path, const QByteArray& digest);

}  // namespace kdl
