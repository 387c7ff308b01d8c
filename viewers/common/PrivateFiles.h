// Files of the viewers in the clients' private temporary folder (clientkit/core/PrivateCopies.h),
// read back whole with a bound, and paths that callers hand in.
#pragma once

#include <QByteArray>
#include <QString>

#include "clientkit/core/PrivateCopies.h"

namespace viewers {

using clientkit::WritePrivateFile;
// A private copy of the file at source, with the same last extension.
bool CopyToPrivateFile(const QString& source, QString& path);
// 0 with the file's bytes; NOT_CONVERTED when it is larger than maxBytes, -1 when unreadable or
// no regular file.
int ReadWholeFile(const QString& path, qsizetype maxBytes, QByteArray& content);
// A path a caller may hand in: absolute, no control character, within the system's length limits.
bool IsAcceptablePath(const QString& path);

}  // namespace viewers
