// Parts of file names. The extension rules look at the last path component only: the clients'
// temporary folder lies below ~/.local/share, and a dot folder must not count as an extension.
#pragma once

#include <QString>

#include <string>

namespace clientkit {

// A path as someone named it, made absolute from the current folder and changed in nothing else:
// ".." after a link leads where the link leads, which no cleaned spelling of the path would. Byte
// for byte, so that a name that is not UTF-8 reaches its checks as it was given. An empty path
// stays empty (it names nothing, never the current folder), and so does a relative one when the
// current folder cannot be read.
std::string AbsoluteAsGiven(const std::string& path);
// A path someone named to open (on the command line, typed into a chooser, dropped) as the kernel
// reaches it: AbsoluteAsGiven, then each ".." taken from the folder that the part before it really
// is, its links followed, never by striking out the name before it as text ("link/../doc.txt" is
// the doc.txt beside the folder the link leads to); "." and empty names go, and so does a trailing
// '/'. The last name stays as given, a link too. A ".." after a part that names no folder leaves
// the path as given: it reaches nothing.
std::string ReachedPath(const std::string& path);
QString ReachedPath(const QString& path);

// The characters after the last '.' of the name; empty when it has none ("b.pdf.p7m" gives "p7m").
QString GetExtension(const QString& path);
// From the name's first '.' (included) to its next '.' (excluded) or its end; empty without a
// '.' ("b.pdf.p7m" gives ".pdf", "b.p7m" gives ".p7m").
QString GetSecondExtension(const QString& path);
// From the name's first '.' (included) to the end; empty without a '.' (".pdf.p7m").
QString GetAllExtensions(const QString& path);
// The path less its last extension ("/d/b.pdf.p7m" gives "/d/b.pdf"); empty when the name has
// no '.'.
QString WithoutLastExtension(const QString& path);
// An output named by cutting the last extension off path: WithoutLastExtension, but empty too
// when that leaves no name of a file ("/d/.p7m" would name the folder "/d/", "/d/..p7m" "/d/.").
QString OutputWithoutLastExtension(const QString& path);
// What the person calls content shown from one of the clients' working copies: the name of their
// document less the envelope extensions that the content no longer carries ("contratto.pdf.p7m"
// shows "contratto.pdf"). A file that is no working copy (one unpacked from an archive) keeps its
// own name.
QString PersonsName(const QString& documentPath, const QString& shownFile);
// The folder part up to the last '/' (not included); empty for a bare name.
QString FolderOf(const QString& path);
// The folder part exists and the path itself exists (links are not followed).
bool PathExists(const QString& path);

// ".vkr" folder archives and ".vks" group archives, recognised by the last three characters in
// lower or upper case only.
bool IsFolderArchive(const QString& path);
bool IsGroupArchive(const QString& path);

}  // namespace clientkit
