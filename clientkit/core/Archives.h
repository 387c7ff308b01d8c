// The ZIP archives in which folders (".vkr") and groups of files (".vks") travel through signing
// and encryption. Archives arrive from other people: before anything is written every entry is
// checked, and a hostile archive is refused whole with nothing written anywhere.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace clientkit {

// One file to put in an archive: flag 0 a file (compressed), non-zero an entry stored without
// compression.
struct CAddInfo {
    QString path;
    uint8_t flag = 1;
    int64_t size = 0;
};

struct ArchiveLimits {
    int64_t maxEntries = 10000;
    int64_t maxInflatedBytes = int64_t(8) << 30;  // all entries together
};

// info.path = path; when the file can be read: flag 0 and its size.
void GetAddInfo(const QString& path, CAddInfo& info);

// A new archive at archivePath holding every listed file under its bare name. -1 for an empty
// list or path, two files of the same name, or any failure (the archive is then not written).
// exclusive: -1 as well when archivePath already exists, which is then left alone.
int CreateArchive(const QStringList& files, const QString& archivePath, bool exclusive = false);

// A new archive at archivePath (which must not exist) of the folder's tree, every entry named
// from the folder's own name down ("data/a.txt", "data/s/" stored, "data/s/b.txt"): the files of
// a folder in name order, then each sub-folder and its tree. Only regular files and folders of
// the folder's own file system go in; links are not followed. -1 on any failure, nothing
// written then.
int CreateFolderArchive(const QString& folder, const QString& archivePath);

// exists tells whether any entry is already present where ExtractArchive would put it. 0, or -1
// when the archive cannot be read or is refused.
int ArchiveEntriesExist(const QString& archivePath, bool& exists, const ArchiveLimits& limits = {});

// The folder a folder archive unpacks to: beside the archive, named by the first component its
// entries share. 0, or -1 when the archive cannot be read, is refused, or its entries do not
// share one.
int ArchiveTopLevelFolder(const QString& archivePath, QString& folder, const ArchiveLimits& limits = {});
// Unpacks every entry beside the archive (folders of the stored names are made) and appends the
// files of non-zero size to files. 0, or -1 when the archive is refused or cannot be unpacked.
// Files replace what is there by rename; no link is followed.
int ExtractArchive(const QString& archivePath, QStringList& files, const ArchiveLimits& limits = {});

}  // namespace clientkit
