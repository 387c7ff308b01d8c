// Text and bytes as they cross the boundary to the signing service. In process a "COM string" is
// a QString; byte content rides in it one unit per byte (Latin-1), so n bytes are n units and a
// zero byte is the unit U+0000. On the bus itself bytes travel as byte arrays and never pass here.
#pragma once

#include <QByteArray>
#include <QString>

namespace clientkit {

// UTF-8 text up to the string's first NUL; a null QByteArray for a null string, an empty
// (non-null) one for an empty string.
QByteArray BstrToAnsi(const QString& s);
// The text up to its first NUL; empty for a null string.
QString BstrToCString(const QString& s);
// One byte per unit; null for a null or empty string.
QByteArray BstrToBytes(const QString& s);
// A string of exactly n units; null for n = 0 or no bytes.
QString BytesToBstr(const char* bytes, qsizetype n);

}  // namespace clientkit
