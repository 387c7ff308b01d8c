// The check that a document did not change between its opening and an operation on it.
#pragma once

#include <QByteArray>
#include <QString>

namespace kdl {

// SHA-1 of the file's bytes, streamed: 0, or -1 when the file cannot be opened or read whole.
int ComputeFileSha1(const QString& path, QByteArray& digest);
// True only when the file can be read and its SHA-1 equals digest (an empty digest never does).
bool IsFileUnchanged(const QString& path, const QByteArray& digest);

}  // namespace kdl
