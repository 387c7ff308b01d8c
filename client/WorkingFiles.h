// The client's private working files.
#pragma once

#include <QString>

namespace kdl {

// The name's last extension, dot included ("/d/a.pdf.p7m" gives ".p7m"), else empty: what a
// working file takes so that it reads as the file it copies.
QString LastExtension(const QString& path);
// Creates "kdltmpXXXXXX<extension>" (extension lower-cased, dot included) in the clients'
// temporary folder with mode 0600 and leaves it empty: the name stays reserved until the caller
// removes it. False when the folder is missing or no name can be made.
bool CreateWorkingFile(const QString& extension, QString& name);
// A private copy of source in the temporary folder ending in extension; false (nothing left)
// when source cannot be read whole.
bool MakeWorkingCopy(const QString& source, const QString& extension, QString& copy);

}  // namespace kdl
