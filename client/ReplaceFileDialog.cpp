/*
 * Builds the other file name that KDL's replace question proposes, keeping the existing output's
 * extension.
 */
#include "client/ReplaceFileDialog.h"

#include <QDialog>

#include "clientkit/core/FileNames.h"

namespace kdl {

QString CKdlConfermaSostituzioneFile::AppendingExtensionOf(const QString& chosen, const QString& existing)
{
    const QString extension = clientkit::GetExtension(existing);
    // For existing a.pdf, b.pdf stays b.pdf. An existing file with no extension leaves the choice
    // unchanged.
    if (extension.isEmpty() || clientkit::GetExtension(chosen) == extension) return chosen;
    return chosen + QLatin1Char('.') + extension;
}

}  // namespace kdl
