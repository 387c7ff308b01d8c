/*
 * Matches parts of a file name against a fixed list of lower-case extensions. FindKnownExtension
 * lower-cases the last path component and returns the first listed part, read left to right.
 */
#include "client/KnownExtensions.h"

#include <QStringList>

namespace kdl {

namespace {
const char* const KNOWN_EXTENSIONS[] = {"doc", "xls", "ppt", "pdf", "odf", "odt", "txt", "dat",
                                        "bin", "xml", "vsd", "bmp", "jpg", "jpeg", "docx", "xlsx"};
}  // namespace

bool IsKnownExtension(const QString& extension)
{
    for (const char* known : KNOWN_EXTENSIONS) {
        // The comparison is exact, so a caller must pass lower case.
        if (extension == QLatin1String(known)) return true;
    }
    return false;
}

QString FindKnownExtension(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(u'/') + 1).toLower();
    for (const QString& part : name.split(u'.', Qt::SkipEmptyParts)) {
        if (IsKnownExtension(part)) return u'.' + part;
    }
    return {};
}

}  // namespace kdl
