// The document extensions the main client knows: temporary copies of a document's content take
// the document's own extension from them.
#pragma once

#include <QString>

namespace kdl {

bool IsKnownExtension(const QString& extension);
// "." + the first known "."-separated part of the file's name (lower-cased), else empty:
// "/d/Offer.PDF.p7m" gives ".pdf", "x.p7m" gives "". Only the last path component counts.
QString FindKnownExtension(const QString& path);

}  // namespace kdl
