/*
 * Takes file names apart around their dots and turns paths someone typed into the paths the kernel
 * reaches. Every extension helper finds the last '/' through NameStart and counts only dots after
 * it, so a dot in a folder name never reads as an extension. ReachedPath works byte by byte on
 * std::string, with AbsoluteAsGiven as its first step, and its QString overload converts through
 * the file system's encoding.
 */
#include "clientkit/core/FileNames.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "clientkit/core/ClientTempFiles.h"

namespace clientkit {

namespace {
// Index where the last component starts.
qsizetype NameStart(const QString& path)
{
    return path.lastIndexOf(u'/') + 1;
}

qsizetype FirstDot(const QString& path)
{
    return path.indexOf(u'.', NameStart(path));
}

qsizetype LastDot(const QString& path)
{
    const qsizetype dot = path.lastIndexOf(u'.');
    // Example: in "/home/u/.local/x" the last dot is at 8 but the name starts at 15, so there is
    // no extension.
    return dot >= NameStart(path) ? dot : -1;
}

bool Exists(const QString& path)
{
    struct stat st;
    return !path.isEmpty() && lstat(path.toUtf8().constData(), &st) == 0;
}

bool EndsWithThree(const QString& path, const char* lower, const char* upper)
{
    const QString tail = path.right(3);
    // right(3) of a shorter path gives the whole path, which the size test rejects; case matches
    // only as all lower or all upper.
    return path.size() >= 3 && (tail == QLatin1String(lower) || tail == QLatin1String(upper));
}
}  // namespace

QString GetExtension(const QString& path)
{
    const qsizetype dot = LastDot(path);
    return dot < 0 ? QString() : path.mid(dot + 1);
}

QString GetSecondExtension(const QString& path)
{
    const qsizetype dot = FirstDot(path);
    if (dot < 0) return {};
    const qsizetype next = path.indexOf(u'.', dot + 1);
    // "b.pdf.p7m": the first dot is at 1 and the next at 5, giving mid(1, 4) = ".pdf".
    return next < 0 ? path.mid(dot) : path.mid(dot, next - dot);
}

QString GetAllExtensions(const QString& path)
{
    const qsizetype dot = FirstDot(path);
    return dot < 0 ? QString() : path.mid(dot);
}

QString WithoutLastExtension(const QString& path)
{
    const qsizetype dot = LastDot(path);
    return dot < 0 ? QString() : path.left(dot);
}

QString OutputWithoutLastExtension(const QString& path)
{
    const qsizetype dot = LastDot(path);
    const QString name = dot < 0 ? QString() : path.mid(NameStart(path), dot - NameStart(path));
    // "/d/.p7m" leaves an empty name and "/d/..p7m" leaves ".", and both are refused.
    if (name.isEmpty() || name == u"." || name == u"..") return {};
    return path.left(dot);
}

QString PersonsName(const QString& documentPath, const QString& shownFile)
{
    if (!IsWorkingCopyName(shownFile)) return shownFile.mid(shownFile.lastIndexOf(u'/') + 1);
    const QString extension = GetExtension(shownFile).toLower();
    // With no extension the ending is empty, so the first candidate, the full name, matches at
    // once.
    const QString ending = extension.isEmpty() ? QString() : u'.' + extension;
    const QString name = documentPath.mid(documentPath.lastIndexOf(u'/') + 1);
    // Strips one extension per round, comparing without case: "contratto.pdf.p7m" against ".pdf"
    // fails, then "contratto.pdf" matches. When no candidate matches, the full name comes back.
    for (QString candidate = name; !candidate.isEmpty(); candidate = WithoutLastExtension(candidate)) {
        if (candidate.toLower().endsWith(ending)) return candidate;
    }
    return name;
}

QString FolderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return {};
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

std::string AbsoluteAsGiven(const std::string& path)
{
    if (path.empty() || path.front() == '/') return path;
    // getcwd with a null buffer allocates the folder name, which the unique_ptr frees on every
    // return.
    const std::unique_ptr<char, decltype(&std::free)> folder(getcwd(nullptr, 0), &std::free);
    if (!folder) return {};
    std::string absolute = folder.get();
    if (absolute.back() != '/') absolute += '/';
    return absolute + path;
}

std::string ReachedPath(const std::string& path)
{
    const std::string absolute = AbsoluteAsGiven(path);
    if (absolute.empty() || absolute.front() != '/') return absolute;
    std::string reached;  // no trailing '/': empty is the root
    for (size_t start = 1; start <= absolute.size();) {
        const size_t end = std::min(absolute.find('/', start), absolute.size());
        const std::string name = absolute.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name != "..") {
            reached += '/' + name;
            continue;
        }
        if (reached.empty()) continue;  // "/.." is "/"
        // The part reached so far is resolved with its links followed, and its last name is
        // dropped. If "/a/link" resolves to "/x/y", ".." gives "/x"; a resolved "/x" gives empty,
        // which stands for the root.
        const std::unique_ptr<char, decltype(&std::free)> real(realpath(reached.c_str(), nullptr), &std::free);
        // The part before ".." is missing or no folder, so the path comes back only made absolute.
        if (!real) return absolute;
        reached = real.get();
        reached.resize(reached.rfind('/'));
    }
    return reached.empty() ? "/" : reached;
}

QString ReachedPath(const QString& path)
{
    // encodeName and decodeName convert through the file system's encoding, so the std::string
    // version sees the bytes the kernel would.
    return QFile::decodeName(QByteArray::fromStdString(ReachedPath(QFile::encodeName(path).toStdString())));
}

bool PathExists(const QString& path)
{
    const QString folder = FolderOf(path);
    // A bare name has no folder part to check. Because lstat does not follow links, a dangling
    // link still counts as existing.
    return (folder.isEmpty() || Exists(folder)) && Exists(path);
}

bool IsFolderArchive(const QString& path)
{
    return EndsWithThree(path, "vkr", "VKR");
}

bool IsGroupArchive(const QString& path)
{
    return EndsWithThree(path, "vks", "VKS");
}

}  // namespace clientkit
