/*
 * Holds one document's state and removes its temporary files. RemoveOwnedPath is the removal step
 * that Clear applies to each listed file and, when deleteOnClear is set, to path.
 */
#include "clientkit/core/DocumentStruct.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"

namespace clientkit {

bool RemoveOwnedPath(const QString& path)
{
    if (path.isEmpty()) return true;
    const QByteArray name = path.toUtf8();
    struct stat st;
    // A path that is already gone counts as removed; any other lstat error is a failure.
    if (lstat(name.constData(), &st) != 0) return errno == ENOENT;
    // lstat above did not follow a link, so a link is unlinked itself and its target stays.
    if (!S_ISDIR(st.st_mode)) return unlink(name.constData()) == 0;
    // A folder goes only when it lies below the clients' temporary folder; anywhere else it is
    // left and false comes back.
    return IsInsideClientTempFolder(path) && RemovePath(path);
}

void DocumentStruct::Clear()
{
    for (const QString& file : tempFiles) RemoveOwnedPath(file);
    tempFiles.clear();
    // Temporary files go before path, and path goes only when deleteOnClear was set; failures are
    // ignored and the record is emptied anyway.
    if (deleteOnClear) RemoveOwnedPath(path);
    path.clear();
    shownName.clear();
    deleteOnClear = false;
    signerNames.clear();
    outputPath.clear();
    counterSignIndexes.clear();
    report.clear();
    timeStamp = 0;
    reserved = signMode = -1;
    operation = listIndex = encoding = kind = detached = -1;
    digest.clear();
}

void DocumentStruct::CopyFrom(const DocumentStruct& other)
{
    // Lists are appended, not replaced, so entries already in this record stay.
    tempFiles += other.tempFiles;
    signerNames += other.signerNames;
    counterSignIndexes += other.counterSignIndexes;
    path = other.path;
    shownName = other.shownName;
    outputPath = other.outputPath;
    report = other.report;
    timeStamp = other.timeStamp;
    reserved = other.reserved;
    signMode = other.signMode;
    operation = other.operation;
    listIndex = other.listIndex;
    encoding = other.encoding;
    kind = other.kind;
    detached = other.detached;
    digest = other.digest;
    deleteOnClear = other.deleteOnClear;
}

void DocumentStruct::AppendTempFiles(const QStringList& files)
{
    tempFiles += files;
}

}  // namespace clientkit
