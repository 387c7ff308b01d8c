/*
 * Thin wrappers over the client kit's private copies and the platform's bounded file read, plus
 * the check applied to paths that callers hand in. ReadWholeFile turns the platform's read outcome
 * into the viewers' return codes.
 */
#include "viewers/common/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>

#include <limits.h>

#include "clientkit/core/FileNames.h"
#include "platform/OutsideFile.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {

bool CopyToPrivateFile(const QString& source, QString& path)
{
    const QString extension = clientkit::GetExtension(source);
    // The suffix is rebuilt with its dot: "report.txt" gives ".txt", and a source with no
    // extension gives an empty suffix. The copy is bounded by MAX_REVIEWED_FILE_BYTES.
    return clientkit::CopyToPrivateFile(source, extension.isEmpty() ? QString() : QStringLiteral(".") + extension,
                                        clientkit::MAX_REVIEWED_FILE_BYTES, path);
}

int ReadWholeFile(const QString& path, qsizetype maxBytes, QByteArray& content)
{
    switch (platform::ReadOutsideFile(QFile::encodeName(path).constData(), maxBytes, content)) {
        case platform::ReadOutcome::DONE:
            return 0;
        case platform::ReadOutcome::TOO_LARGE:
            return NOT_CONVERTED;
        // Every outcome other than DONE and TOO_LARGE lands here as -1.
        default:
            return -1;
    }
}

bool IsAcceptablePath(const QString& path)
{
    if (path.isEmpty() || !path.startsWith(u'/')) return false;
    // Control characters (NUL included) name no one's document and garble every message.
    for (const QChar c : path)
        if (c.category() == QChar::Other_Control) return false;
    const QByteArray encoded = QFile::encodeName(path);
    // The length is measured in encoded bytes, since the system limit counts bytes and not
    // characters.
    if (encoded.size() >= PATH_MAX) return false;
    // A path ending in "/" has an empty file name and is refused; the last component alone must
    // also fit NAME_MAX.
    return QFileInfo(path).fileName().size() > 0 && QFile::encodeName(QFileInfo(path).fileName()).size() <= NAME_MAX;
}

}  // namespace viewers
