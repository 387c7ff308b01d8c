// The one-node report the document review shows for a document that carries no signature: its
// type (the characters after the name's last dot) and its size.
#pragma once

#include <QString>

namespace clientkit {

// A type the description may name: a short run of letters, digits, '_' and '-'.
bool IsPlainExtension(const QString& extension);
// The report text for the working copy path of size bytes. Every text is escaped; a type that is
// not a plain extension is left empty, so no file name can add nodes to the report.
QString PreviewDescription(const QString& path, qint64 size);

}  // namespace clientkit
