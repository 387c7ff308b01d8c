#include "clientkit/core/Archives.h"

#include <zip.h>

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clientkit/core/FileNames.h"
#include "clientkit/core/FolderTree.h"
#include "clientkit/core/PendingOutput.h"
#include "platform/FolderEntries.h"
#include "platform/Registry.h"
#include "platform/TreeRemoval.h"

namespace clientkit {

namespace {

struct Entry {
    zip_uint64_t index = 0;
    std::string name;  // without a trailing '/'
    std::vector<std::string> components;
    bool directory = false;
    zip_uint64_t size = 0;
};

// Closes without writing anything.
struct Archive {
    zip_t* zip = nullptr;
    ~Archive()
    {
        if (zip) zip_discard(zip);
    }
};

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool OpenArchive(const QString& path, Archive& archive)
{
    int error = 0;
    archive.zip = zip_open(path.toUtf8().constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    return archive.zip != nullptr;
}

bool Split(const std::string& name, std::vector<std::string>& components)
{
    size_t start = 0;
    while (true) {
        const size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        components.push_back(std::move(part));
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

bool NameAllowed(const std::string& name)
{
    if (name.empty() || name.front() == '/') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

enum class Kind { GROUP, FOLDER, OTHER };

Kind KindOf(const QString& archivePath)
{
    if (IsGroupArchive(archivePath)) return Kind::GROUP;
    if (IsFolderArchive(archivePath)) return Kind::FOLDER;
    return Kind::OTHER;
}

// Names a kind of archive may hold: a group holds bare file names, a folder names below its own
// folder; no first component may be hidden (".ssh", ".config" beside the target).
bool ShapeAllowed(Kind kind, const Entry& entry, const std::string& top)
{
    if (entry.components.front().front() == '.') return false;
    switch (kind) {
        case Kind::GROUP:
            return entry.components.size() == 1 && !entry.directory;
        case Kind::FOLDER:
            return entry.components.front() == top && (entry.components.size() > 1 || entry.directory);
        case Kind::OTHER:
            return true;
    }
    return false;
}

// Every entry read and checked: names, kinds, encryption, count, duplicates and files that
// would sit where another entry needs a folder.
bool ReadEntries(zip_t* zip, Kind kind, const ArchiveLimits& limits, std::vector<Entry>& entries)
{
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0 || count > limits.maxEntries) return false;
    std::set<std::string> names, folders;
    for (zip_int64_t i = 0; i < count; ++i) {
        Entry entry;
        entry.index = zip_uint64_t(i);
        // Names of other systems are read with libzip's guess of their encoding, which turns
        // control bytes into printable characters: both forms are checked.
        const char* raw = zip_get_name(zip, entry.index, ZIP_FL_ENC_RAW);
        const char* guessed = zip_get_name(zip, entry.index, ZIP_FL_ENC_GUESS);
        if (!raw || !guessed || !NameAllowed(raw)) return false;
        std::string name = guessed;
        if (!NameAllowed(name)) return false;
        entry.directory = name.back() == '/';
        if (entry.directory) name.pop_back();
        if (!Split(name, entry.components)) return false;
        entry.name = name;

        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, entry.index, 0, &st) != 0) return false;
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return false;
        entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip, entry.index, 0, &opsys, &attributes) != 0) return false;
        if (opsys == ZIP_OPSYS_UNIX) {
            const mode_t type = (attributes >> 16) & S_IFMT;
            if (type != 0 && type != S_IFREG && type != S_IFDIR) return false;
            if (type == S_IFDIR) entry.directory = true;
        }
        if (entry.directory && entry.size != 0) return false;

        if (!names.insert(entry.name).second) return false;
        std::string prefix;
        for (size_t c = 0; c + 1 < entry.components.size(); ++c) {
            prefix += (c ? "/" : "") + entry.components[c];
            folders.insert(prefix);
        }
        if (entry.directory) folders.insert(entry.name);
        entries.push_back(std::move(entry));
    }
    for (const Entry& entry : entries)
        if (!entry.directory && folders.count(entry.name)) return false;
    for (const Entry& entry : entries)
        if (!ShapeAllowed(kind, entry, entries.front().components.front())) return false;
    return true;
}

// The folder of the entry's components less the last, made as needed below root without
// following links; -1 on failure.
int OpenParent(int root, const std::vector<std::string>& components, size_t depth)
{
    int fd = dup(root);
    for (size_t c = 0; c < depth && fd >= 0; ++c) {
        const char* part = components[c].c_str();
        if (mkdirat(fd, part, 0777) != 0 && errno != EEXIST) {
            close(fd);
            return -1;
        }
        const int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

// budget: the bytes the archive may still inflate to; declared sizes may lie, so the bytes that
// come out are counted.
bool WriteEntry(zip_t* zip, int folder, const Entry& entry, int64_t& budget)
{
    if (entry.directory) {
        Fd dir(OpenParent(folder, entry.components, entry.components.size()));
        return dir.fd >= 0;
    }
    Fd parent(OpenParent(folder, entry.components, entry.components.size() - 1));
    if (parent.fd < 0) return false;
    std::random_device random;
    std::string temporary;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        temporary = ".kdlpart-" + std::to_string(random());
        out = openat(parent.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST) return false;
    }
    if (out < 0) return false;
    bool ok = true;
    zip_file_t* file = zip_fopen_index(zip, entry.index, 0);
    if (!file) ok = false;
    std::vector<char> buffer(65536);
    zip_int64_t n = 0;
    zip_uint64_t inflated = 0;
    while (ok && (n = zip_fread(file, buffer.data(), buffer.size())) > 0) {
        inflated += zip_uint64_t(n);
        budget -= n;
        if (budget < 0 || inflated > entry.size) {
            ok = false;
            break;
        }
        for (zip_int64_t done = 0; ok && done < n;) {
            const ssize_t written = write(out, buffer.data() + done, size_t(n - done));
            if (written < 0 && errno == EINTR) continue;
            ok = written > 0;
            done += written > 0 ? written : 0;
        }
    }
    if (n < 0 || inflated != entry.size) ok = false;
    if (file) zip_fclose(file);
    if (close(out) != 0) ok = false;
    if (ok) ok = renameat(parent.fd, temporary.c_str(), parent.fd, entry.components.back().c_str()) == 0;
    if (!ok) unlinkat(parent.fd, temporary.c_str(), 0);
    return ok;
}

// The regular files already where a file of the archive goes, each by its path below the target
// and as the unpacking found it: the only ones the person's word lets it replace.
using FoundFiles = std::map<std::string, platform::FileIdentity>;

// Moves everything below the folder from into the folder to. A folder that is there already is
// filled; one that is not is made afresh (never one that took the name meanwhile). A file takes
// its name only where nothing stands, or over the regular file found there for it. Anything else
// there (a link, a file where a folder goes, a folder where a file goes, a file that existing
// keeps) ends it with false. move false only checks and fills found, so that a conflict is found
// before anything has moved.
bool MoveInto(int from, int to, bool move, ExistingFiles existing, const std::string& below, FoundFiles& found)
{
    std::vector<std::string> names;
    if (!platform::FolderEntryNames(from, names)) return false;
    for (const std::string& name : names) {
        const std::string relative = below + '/' + name;
        struct stat source, target;
        if (fstatat(from, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const bool there = fstatat(to, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(source.st_mode)) {
            if (there && !S_ISDIR(target.st_mode)) return false;
            if (!there && !move) continue;  // made afresh: nothing below it can be in the way
            if (!there && mkdirat(to, name.c_str(), 0777) != 0) return false;
            Fd inner(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Fd outer(openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.fd < 0 || outer.fd < 0 || !MoveInto(inner.fd, outer.fd, move, existing, relative, found))
                return false;
            continue;
        }
        if (!move) {
            if (!there) continue;
            if (existing == ExistingFiles::KEEP || !S_ISREG(target.st_mode)) return false;
            found.emplace(relative, platform::FileIdentity{target.st_dev, target.st_ino});
            continue;
        }
        const auto replaces = found.find(relative);
        const std::optional<platform::FileIdentity> asked =
            replaces == found.end() ? std::nullopt : std::optional(replaces->second);
        if (platform::PlaceFileAt(from, name.c_str(), to, name.c_str(), asked) != platform::Placed::PLACED)
            return false;
    }
    return true;
}

// A new, empty archive written through the descriptor out (open for writing) when it is closed:
// libzip writes no file of its own beside it.
struct DescriptorSink {
    int fd = -1;
    zip_error_t error;
};

zip_int64_t SinkError(DescriptorSink& sink, int code)
{
    zip_error_set(&sink.error, code, errno);
    return -1;
}

zip_int64_t SinkCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    DescriptorSink& sink = *static_cast<DescriptorSink*>(state);
    switch (command) {
    case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
        // Nothing to read: the archive is made new.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &sink.error);
        if (!st) return -1;
        zip_stat_init(st);
        st->valid |= ZIP_STAT_SIZE;
        st->size = 0;
        return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_COMMIT_WRITE: return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
        if (ftruncate(sink.fd, 0) != 0 || lseek(sink.fd, 0, SEEK_SET) < 0) return SinkError(sink, ZIP_ER_WRITE);
        return 0;
    case ZIP_SOURCE_WRITE: {
        const char* bytes = static_cast<const char*>(data);
        for (zip_uint64_t done = 0; done < length;) {
            const ssize_t written = write(sink.fd, bytes + done, size_t(length - done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return SinkError(sink, ZIP_ER_WRITE);
            done += zip_uint64_t(written);
        }
        return zip_int64_t(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &sink.error);
        if (!args) return -1;
        if (lseek(sink.fd, off_t(args->offset), args->whence) < 0) return SinkError(sink, ZIP_ER_SEEK);
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
        const off_t at = lseek(sink.fd, 0, SEEK_CUR);
        return at < 0 ? SinkError(sink, ZIP_ER_TELL) : zip_int64_t(at);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&sink.error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&sink.error);
        delete &sink;
        return 0;
    default: zip_error_set(&sink.error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

int AskStopped(zip_t*, void* stopped)
{
    return (*static_cast<const std::function<bool()>*>(stopped))() ? 1 : 0;
}

// A new archive through out, its entries added by add; stopped, when given, is asked between
// the chunks libzip reads and ends the writing (-1) when it says so.
int WriteThrough(int out, const std::function<bool()>& stopped, const std::function<bool(zip_t* zip)>& add)
{
    if (out < 0) return -1;
    auto* sink = new DescriptorSink;
    sink->fd = out;
    zip_error_init(&sink->error);
    zip_source_t* source = zip_source_function_create(SinkCallback, sink, nullptr);
    if (!source) {
        zip_error_fini(&sink->error);
        delete sink;
        return -1;
    }
    Archive archive;
    archive.zip = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    if (!archive.zip) {
        zip_source_free(source);
        return -1;
    }
    if (stopped) zip_register_cancel_callback_with_state(archive.zip, AskStopped, nullptr,
                                                         const_cast<std::function<bool()>*>(&stopped));
    if (!add(archive.zip) || (stopped && stopped())) return -1;
    if (zip_close(archive.zip) != 0) return -1;
    archive.zip = nullptr;
    return 0;
}

// An archive made by write at a free name beside archivePath, then given archivePath's name.
int PlaceNewArchive(const QString& archivePath, const std::optional<platform::FileIdentity>& replaces,
                    platform::FileIdentity* made, const std::function<int(int out)>& write)
{
    if (archivePath.isEmpty()) return -1;
    PendingOutput archive(archivePath, replaces);
    if (archive.Path().isEmpty()) return -1;
    Fd out(open(QFile::encodeName(archive.Path()).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0666));
    if (write(out.fd) != 0) return -1;
    switch (archive.Commit()) {
    case platform::Placed::PLACED: break;
    case platform::Placed::TAKEN: return ARCHIVE_NAME_TAKEN;
    case platform::Placed::FAILED: return -1;
    }
    if (made && archive.Made()) *made = *archive.Made();
    return 0;
}

// The most an archive of archiveBytes may inflate to. The ratio spares what no disk minds (a
// small archive of text easily packs tighter than 1:200).
int64_t InflateBound(const ArchiveLimits& limits, int64_t archiveBytes)
{
    constexpr int64_t ALWAYS_ALLOWED = int64_t(1) << 20;
    const int64_t byRatio = archiveBytes > limits.maxInflatedBytes / std::max<int64_t>(limits.maxRatio, 1)
                                ? limits.maxInflatedBytes
                                : archiveBytes * limits.maxRatio;
    return std::min(limits.maxInflatedBytes, std::max(byRatio, ALWAYS_ALLOWED));
}

}  // namespace

ArchiveLimits ConfiguredArchiveLimits()
{
    ArchiveLimits limits;
    const auto value = platform::RegGetValue(platform::Hive::CurrentUser, ARCHIVE_SETTINGS_KEY, ARCHIVE_SIZE_SETTING);
    if (value && value->type == platform::RegType::Dword && value->data.size() == 4) {
        const uint32_t megabytes = uint32_t(value->data[0]) | uint32_t(value->data[1]) << 8 |
                                   uint32_t(value->data[2]) << 16 | uint32_t(value->data[3]) << 24;
        if (megabytes > 0) limits.maxInflatedBytes = int64_t(megabytes) << 20;
    }
    return limits;
}

void GetAddInfo(const QString& path, CAddInfo& info)
{
    info.path = path;
    struct stat st;
    if (stat(path.toUtf8().constData(), &st) == 0) {
        info.flag = 0;
        info.size = st.st_size;
    }
}

int WriteArchive(const QStringList& files, int out, const std::function<bool()>& stopped)
{
    if (files.isEmpty()) return -1;
    return WriteThrough(out, stopped, [&files](zip_t* zip) {
        std::set<QString> names;
        for (const QString& file : files) {
            CAddInfo info;
            GetAddInfo(file, info);
            const QString name = file.mid(file.lastIndexOf(u'/') + 1);
            // Entries carry bare names: a second file of the same name would replace the first.
            if (name.isEmpty() || !names.insert(name).second) return false;
            zip_source_t* source = zip_source_file(zip, file.toUtf8().constData(), 0, -1);
            if (!source) return false;
            const zip_int64_t index = zip_file_add(zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                return false;
            }
            if (info.flag != 0 && zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0)
                return false;
        }
        return true;
    });
}

int WriteFolderArchive(const QString& folder, int out, const std::function<bool()>& stopped)
{
    QString root = folder;
    while (root.size() > 1 && root.endsWith(u'/')) root.chop(1);
    const QString name = root.mid(root.lastIndexOf(u'/') + 1);
    // "." and ".." name no folder of their own: the entries would unpack nowhere.
    if (name.isEmpty() || name == u"." || name == u"..") return -1;
    return WriteThrough(out, stopped, [&root, &name, &stopped](zip_t* zip) {
        const std::string base = root.toStdString(), stem = name.toStdString();
        const bool added = WalkFolderTree(base, [&](const std::string& relative, bool isFolder, const platform::FileIdentity&) {
            if (stopped && stopped()) return false;
            if (isFolder) {
                const zip_int64_t index = zip_dir_add(zip, (stem + relative).c_str(), ZIP_FL_ENC_UTF_8);
                return index >= 0 && zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0) == 0;
            }
            zip_source_t* source = zip_source_file(zip, (base + relative).c_str(), 0, -1);
            if (!source) return false;
            if (zip_file_add(zip, (stem + relative).c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
                zip_source_free(source);
                return false;
            }
            return true;
        });
        // An empty folder still makes an archive: libzip writes none without entries.
        return added && (zip_get_num_entries(zip, 0) > 0 || zip_dir_add(zip, name.toUtf8().constData(), ZIP_FL_ENC_UTF_8) >= 0);
    });
}

int CreateArchive(const QStringList& files, const QString& archivePath,
                  const std::optional<platform::FileIdentity>& replaces, platform::FileIdentity* made)
{
    if (files.isEmpty()) return -1;
    return PlaceNewArchive(archivePath, replaces, made, [&files](int out) { return WriteArchive(files, out); });
}

int CreateFolderArchive(const QString& folder, const QString& archivePath,
                        const std::optional<platform::FileIdentity>& replaces, platform::FileIdentity* made)
{
    return PlaceNewArchive(archivePath, replaces, made,
                           [&folder](int out) { return WriteFolderArchive(folder, out); });
}

int ArchiveEntriesExist(const QString& archivePath, bool& exists, const ArchiveLimits& limits)
{
    exists = false;
    Archive archive;
    std::vector<Entry> entries;
    if (!OpenArchive(archivePath, archive) || !ReadEntries(archive.zip, KindOf(archivePath), limits, entries))
        return -1;
    const QString folder = FolderOf(archivePath);
    // An entry is there when its file, or any folder on its path, already is.
    for (const Entry& entry : entries) {
        QString path = folder;
        for (const std::string& component : entry.components) {
            path += u'/' + QString::fromStdString(component);
            struct stat st;
            if (lstat(QFile::encodeName(path).constData(), &st) == 0) {
                exists = true;
                return 0;
            }
        }
    }
    return 0;
}

int ArchiveTopLevelFolder(const QString& archivePath, QString& folder, const ArchiveLimits& limits)
{
    Archive archive;
    std::vector<Entry> entries;
    if (!OpenArchive(archivePath, archive) || !ReadEntries(archive.zip, KindOf(archivePath), limits, entries) ||
        entries.empty())
        return -1;
    const std::string& top = entries.front().components.front();
    for (const Entry& entry : entries) {
        if (entry.components.front() != top) return -1;
    }
    folder = FolderOf(archivePath) + u'/' + QString::fromStdString(top);
    return 0;
}

int ExtractArchive(const QString& archivePath, QStringList& files, const ArchiveLimits& limits, ExistingFiles existing)
{
    Archive archive;
    std::vector<Entry> entries;
    struct stat archiveStat;
    if (stat(QFile::encodeName(archivePath).constData(), &archiveStat) != 0 || !OpenArchive(archivePath, archive) ||
        !ReadEntries(archive.zip, KindOf(archivePath), limits, entries))
        return -1;
    const QString folder = FolderOf(archivePath);
    Fd root(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return -1;
    // One pass into a private folder beside the target: what a refused or failed archive wrote
    // goes with that folder, and only a whole archive is moved into place.
    QByteArray staging = QFile::encodeName(folder + QStringLiteral("/.kdlunpack-XXXXXX"));
    if (!mkdtemp(staging.data())) return -1;
    struct Staging {
        int folderFd;
        QByteArray name;
        ~Staging() { platform::RemoveEntryAt(folderFd, name.constData()); }
    } cleanup{root.fd, staging.mid(staging.lastIndexOf('/') + 1)};
    Fd stage(open(staging.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (stage.fd < 0) return -1;
    int64_t budget = InflateBound(limits, int64_t(archiveStat.st_size));
    for (const Entry& entry : entries)
        if (!WriteEntry(archive.zip, stage.fd, entry, budget)) return -1;
    FoundFiles found;
    if (!MoveInto(stage.fd, root.fd, false, existing, {}, found) || !MoveInto(stage.fd, root.fd, true, existing, {}, found))
        return -1;
    for (const Entry& entry : entries)
        if (!entry.directory) files.append(folder + u'/' + QString::fromStdString(entry.name));
    return 0;
}

}  // namespace clientkit
