// The ZIP archives in which folders (".vkr") and groups of files (".vks") travel through signing
// and encryption. Archives arrive from other people: every entry is checked before anything is
// written, a group archive holds bare file names and a folder archive names below its one
// folder (neither a hidden first name), and a hostile archive is refused whole with nothing
// written anywhere.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/AtomicOutput.h"

namespace clientkit {

// One file to put in an archive: flag 0 a file (compressed), non-zero an entry stored without
// compression.
struct CAddInfo {
    QString path;
    uint8_t flag = 1;
    int64_t size = 0;
};

// What an archive may unpack to: entries, and the bytes of all entries together, bounded by a
// size and by a ratio to the archive's own size (a small archive may not fill the disk).
struct ArchiveLimits {
    int64_t maxEntries = 10000;
    int64_t maxInflatedBytes = int64_t(2) << 30;
    int64_t maxRatio = 200;  // above 1 MiB
};

// Where the user sets the size bound, in MiB (a DWORD; 0 or missing keeps 2 GiB).
inline constexpr const char* ARCHIVE_SETTINGS_KEY = "Software\\Vantorel\\Lumadex\\KDL";
inline constexpr const char* ARCHIVE_SIZE_SETTING = "MaxArchiveMegabytes";
// The limits with the user's setting.
ArchiveLimits ConfiguredArchiveLimits();

// info.path = path; when the file can be read: flag 0 and its size.
void GetAddInfo(const QString& path, CAddInfo& info);

// What making an archive answers besides 0 and -1: something the archive may not take the place
// of stands at its name, and stays as it is.
inline constexpr int ARCHIVE_NAME_TAKEN = -2;

// A new archive written through out (an empty file open for writing) holding every listed file
// under its bare name; -1 for an empty list, two files of the same name, or any failure. stopped,
// when given, is asked (on the writing thread) between files and between the chunks read from
// them: true ends the writing with -1, and what was written of the archive is worth nothing.
int WriteArchive(const QStringList& files, int out, const std::function<bool()>& stopped = {});
// The same for the folder's tree, entries named as CreateFolderArchive names them; a folder
// spelled "." or ".." has no name of its own to give them (-1).
int WriteFolderArchive(const QString& folder, int out, const std::function<bool()>& stopped = {});

// A new archive at archivePath holding every listed file under its bare name. -1 for an empty
// list or path, two files of the same name, or any failure. It is packed under a free name
// beside archivePath and given that name as a PendingOutput is (only where nothing stands, or
// over the one regular file replaces names: ARCHIVE_NAME_TAKEN otherwise), so that whatever
// takes the name while it is packed stays; nothing is left beside it on a failure. made: the
// archive as placed, which a later removal must still find there.
int CreateArchive(const QStringList& files, const QString& archivePath,
                  const std::optional<platform::FileIdentity>& replaces = std::nullopt,
                  platform::FileIdentity* made = nullptr);

// A new archive at archivePath of the folder's tree, every entry named from the folder's own name
// down ("data/a.txt", "data/s/" stored, "data/s/b.txt"): the files of a folder in name order, then
// each sub-folder and its tree. Only regular files and folders of the folder's own file system
// go in; links are not followed. Placed as CreateArchive places its archive, with its answers.
int CreateFolderArchive(const QString& folder, const QString& archivePath,
                        const std::optional<platform::FileIdentity>& replaces = std::nullopt,
                        platform::FileIdentity* made = nullptr);

// exists tells whether any entry, or any folder on an entry's path, is already present where
// ExtractArchive would put it. 0, or -1 when the archive cannot be read or is refused.
int ArchiveEntriesExist(const QString& archivePath, bool& exists, const ArchiveLimits& limits = ConfiguredArchiveLimits());

// The folder a folder archive unpacks to: beside the archive, named by the first component its
// entries share. 0, or -1 when the archive cannot be read, is refused, or its entries do not
// share one.
int ArchiveTopLevelFolder(const QString& archivePath, QString& folder, const ArchiveLimits& limits = ConfiguredArchiveLimits());
// What unpacking does with a file already where an entry goes: it stays and the archive is
// refused (KEEP), or, the person having agreed, the regular file found there when the unpacking
// looks is replaced, and only that file (REPLACE).
enum class ExistingFiles { KEEP, REPLACE };
// Unpacks every entry beside the archive (folders of the stored names are made) and appends
// every file, empty ones too, to files. 0, or -1 when the archive is refused, inflates past its
// limits or cannot be unpacked. Everything is written into a private folder beside the target
// first and moved into place when whole, no link followed: a file takes its name only where
// nothing stands or over the file that existing lets it replace, folders there are filled, and
// anything else where an entry goes refuses the archive before anything has moved. What takes an
// entry's name while the entries are moved stays, and ends the unpacking there with -1: the
// entries moved before it stay, and nothing else is left.
int ExtractArchive(const QString& archivePath, QStringList& files, const ArchiveLimits& limits = ConfiguredArchiveLimits(),
                   ExistingFiles existing = ExistingFiles::KEEP);

}  // namespace clientkit
