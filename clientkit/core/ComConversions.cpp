/*
 * Converts between the in-process string form and UTF-8 text or Latin-1 bytes, cutting text at the
 * first NUL where the result is meant as a C string.
 */
#include "clientkit/core/ComConversions.h"

namespace clientkit {

namespace {
QString UpToNul(const QString& s)
{
    const qsizetype nul = s.indexOf(QChar(u'\0'));
    return nul < 0 ? s : s.left(nul);
}
}  // namespace

QByteArray BstrToAnsi(const QString& s)
{
    if (s.isNull()) return {};
    QByteArray text = UpToNul(s).toUtf8();
    // Keeps the documented split: only a null input gives a null array, while an empty or
    // NUL-first string gives an empty non-null one.
    if (text.isNull()) text = QByteArray("");
    return text;
}

QString BstrToCString(const QString& s)
{
    if (s.isNull()) return QString("");
    return UpToNul(s);
}

QByteArray BstrToBytes(const QString& s)
{
    if (s.isEmpty()) return {};
    return s.toLatin1();
}

QString BytesToBstr(const char* bytes, qsizetype n)
{
    if (!bytes || n <= 0) return {};
    return QString::fromLatin1(bytes, n);
}

}  // namespace clientkit
