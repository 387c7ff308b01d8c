// Files of the viewers in the clients' private temporary folder: made by mkstemps and written
// through their descriptor, read back whole with a bound, and paths that callers hand in.
#pragma once

#include <QByteArray>
#include <QString>

namespace viewers {

// A new file "kdltmpXXXXXX<suffix>" in the private folder holding content; false when it cannot
// be made or written (nothing is left behind then).
bool WritePrivateFile(const QByteArray& content, const QString& suffix, QString& path);
// A private copy of the file at source, with the same last extension.
bool CopyToPrivateFile(const QString& source, QString& path);
// 0 with the file's bytes; NOT_CONVERTED when it is larger than maxBytes, -1 when unreadable.
int ReadWholeFile(const QString& path, qsizetype maxBytes, QByteArray& content);
// A path a caller may hand in: absolute, no NUL, within the system's length limits.
bool IsAcceptablePath(const QString& path);

}  // namespace viewers
