#include "platform/AtomicOutput.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/AtomicOutputHook.h"
#include "platform/OutsideFile.h"

namespace {

constexpr std::string_view TEMPORARY_INFIX = ".tmp";
constexpr size_t TEMPORARY_UNIQUE = 6;
// The longest name a folder entry may have (NAME_MAX of the common file systems).
constexpr size_t NAME_LIMIT = 255;
// Names taken by others in between are tried again, a bounded number of times.
constexpr int TEMPORARY_ATTEMPTS = 100;

std::atomic<void (*)(const char*, int)> writerHook{nullptr};

// The start of the temporary file's name for a target of this name: the name itself, or as much
// of it as leaves room for the rest within the limit, cut before a character, not inside one.
std::string_view TemporaryStem(std::string_view name) {
  const size_t room = NAME_LIMIT - TEMPORARY_INFIX.size() - TEMPORARY_UNIQUE;
  if (name.size() <= room) return name;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::string UniqueLetters() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[TEMPORARY_UNIQUE] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    for (unsigned char& byte : random) byte = static_cast<unsigned char>(rand());
  std::string unique;
  for (unsigned char byte : random) unique += letters[byte % (sizeof letters - 1)];
  return unique;
}

// The named temporary files of the writers at work, each as its folder and name: a process that
// is stopped before they finish removes them.
struct NamedTemporary {
  int folder;
  std::string name;
};
std::mutex namedMutex;
std::vector<NamedTemporary>& Named() {
  static auto* named = new std::vector<NamedTemporary>;
  return *named;
}

void Unlist(int folder, const std::string& name) {
  std::vector<NamedTemporary>& named = Named();
  named.erase(std::remove_if(named.begin(), named.end(),
                             [&](const NamedTemporary& t) { return t.folder == folder && t.name == name; }),
              named.end());
}

// MayReplace for the entry name of folder (AT_FDCWD: name is a path of its own), with the
// identities of the files read in place of a source.
bool MayReplaceAt(int folder, const char* name, const std::vector<platform::FileIdentity>& inputs) {
  struct stat there {};
  if (fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) return false;
  struct stat named {};
  // A dangling link is replaced itself.
  if (inputs.empty() || fstatat(folder, name, &named, 0) != 0) return true;
  return std::find(inputs.begin(), inputs.end(), platform::FileIdentity{named.st_dev, named.st_ino}) == inputs.end();
}

}  // namespace

extern "C" void LumadexSetWriterHook(void (*hook)(const char* target, int point)) { writerHook = hook; }

namespace platform {

mode_t NewFileMode() {
  // Read rather than set and restore: umask(2) changes the whole process, other threads too.
  mode_t mask = 022;
  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[256];
    while (fgets(line, sizeof line, status)) {
      if (strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(strtoul(line + 6, nullptr, 8));
        break;
      }
    }
    fclose(status);
  }
  return 0666 & ~mask;
}

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool MayReplace(const std::string& target, const std::string& source) {
  std::vector<FileIdentity> inputs;
  if (!source.empty())
    if (const std::optional<FileIdentity> read = IdentityOf(source)) inputs.push_back(*read);
  return MayReplace(target, inputs);
}

bool MayReplace(const std::string& target, const std::vector<FileIdentity>& inputs) {
  // No file can be made in a folder that is not there, nor in one of the kernel's.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || OnKernelFileSystem(folder.c_str())) return false;
  return MayReplaceAt(AT_FDCWD, target.c_str(), inputs);
}

Placed PlaceFileAt(int fromFolder, const char* from, int toFolder, const char* to,
                   const std::optional<FileIdentity>& replaces) {
  if (replaces) {
    struct stat there {};
    if (fstatat(toFolder, to, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(there.st_mode) || FileIdentity{there.st_dev, there.st_ino} != *replaces)
        return Placed::TAKEN;
      return renameat(fromFolder, from, toFolder, to) == 0 ? Placed::PLACED : Placed::FAILED;
    }
    if (errno != ENOENT) return Placed::FAILED;
  }
  if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return Placed::PLACED;
  if (errno == EEXIST) return Placed::TAKEN;
  if (errno != EINVAL && errno != ENOSYS) return Placed::FAILED;
  // A file system without a rename that never replaces: a new hard link takes only a free name.
  if (linkat(fromFolder, from, toFolder, to, 0) != 0) return errno == EEXIST ? Placed::TAKEN : Placed::FAILED;
  unlinkat(fromFolder, from, 0);
  return Placed::PLACED;
}

std::optional<FileIdentity> RegularFileAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

Placed PlaceFile(const std::string& from, const std::string& target, const std::optional<FileIdentity>& replaces) {
  if (void (*hook)(const char*, int) = writerHook.load()) hook(target.c_str(), LUMADEX_WRITER_REPLACES);
  return PlaceFileAt(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), replaces);
}

bool RemoveIfSame(const std::string& path, const FileIdentity& made) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || FileIdentity{st.st_dev, st.st_ino} != made) return false;
  return unlink(path.c_str()) == 0;
}

AtomicOutput::AtomicOutput(const std::string& target, std::vector<FileIdentity> inputs, FileAccess access)
    : target_(target), inputs_(std::move(inputs)), access_(access) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  name_ = slash == std::string::npos ? target : target.substr(slash + 1);
  // No file has such a name; a path ending in "/" names a folder.
  if (name_.empty() || name_ == "." || name_ == "..") return;
  if (void (*hook)(const char*, int) = writerHook.load()) hook(target_.c_str(), LUMADEX_WRITER_OPENS_FOLDER);
  folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return;
  // A file without a name until Commit links it in: a process killed meanwhile leaves nothing.
  fd_ = openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // File systems without such files (FUSE, NFS, FAT) get a named one, which a process that must
  // stop before it is done removes (RemoveUnfinishedTemporaries).
  const std::lock_guard<std::mutex> lock(namedMutex);
  if (!MakeNamedTemporary(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC)) return;
  Named().push_back({folder_, temporary_});
}

bool AtomicOutput::MakeNamedTemporary(int flags) {
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    temporary_ = std::string(TemporaryStem(name_)) + std::string(TEMPORARY_INFIX) + UniqueLetters();
    const int made = (flags & O_CREAT) ? openat(folder_, temporary_.c_str(), flags, 0600)
                                       : linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd_)).c_str(), folder_,
                                                temporary_.c_str(), AT_SYMLINK_FOLLOW);
    if (made >= 0) {
      if (flags & O_CREAT) fd_ = made;
      return true;
    }
    if (errno != EEXIST) break;
  }
  temporary_.clear();
  return false;
}

AtomicOutput::~AtomicOutput() {
  Discard();
  if (folder_ >= 0) close(folder_);
}

std::string AtomicOutput::TemporaryPath() const {
  if (!temporary_.empty()) return "/proc/self/fd/" + std::to_string(folder_) + "/" + temporary_;
  if (fd_ >= 0) return "/proc/self/fd/" + std::to_string(fd_);
  return {};
}

void AtomicOutput::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (temporary_.empty()) return;
  const std::lock_guard<std::mutex> lock(namedMutex);
  unlinkat(folder_, temporary_.c_str(), 0);
  Unlist(folder_, temporary_);
  temporary_.clear();
}

AtomicOutput::Outcome AtomicOutput::Commit(const std::function<bool()>& mayPlace) {
  if (fd_ < 0) {
    Discard();
    return Outcome::REFUSED;
  }
  // The file was made 0600: a replaced regular file keeps its permissions, never its setuid,
  // setgid or sticky bit; a new file, or one that takes a link's place (whatever the link points
  // to), takes the access's mode.
  struct stat existing {};
  const bool replacesFile = fstatat(folder_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(existing.st_mode);
  const mode_t mode = replacesFile                     ? existing.st_mode & 0777
                      : access_ == FileAccess::PRIVATE ? 0600
                                                       : NewFileMode();
  bool stored = fchmod(fd_, mode) == 0 && fsync(fd_) == 0;
  // The file without a name gets one beside the target only now, complete, for the rename.
  if (stored && temporary_.empty()) {
    const std::lock_guard<std::mutex> lock(namedMutex);
    stored = MakeNamedTemporary(0);
    if (stored) Named().push_back({folder_, temporary_});
  }
  stored = close(fd_) == 0 && stored;
  fd_ = -1;
  if (!stored) {
    Discard();
    return Outcome::NOT_STORED;
  }
  if (void (*hook)(const char*, int) = writerHook.load()) hook(target_.c_str(), LUMADEX_WRITER_REPLACES);
  const std::lock_guard<std::mutex> lock(namedMutex);
  // Removed by a stop meanwhile: the rename finds nothing and the target stays as it was.
  const bool placed =
      (!mayPlace || mayPlace()) &&
      (placeOnly_ ? (!replaces_ || std::find(inputs_.begin(), inputs_.end(), *replaces_) == inputs_.end()) &&
                        PlaceFileAt(folder_, temporary_.c_str(), folder_, name_.c_str(), replaces_) == Placed::PLACED
                  : MayReplaceAt(folder_, name_.c_str(), inputs_) &&
                        renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) == 0);
  if (!placed) {
    unlinkat(folder_, temporary_.c_str(), 0);
    Unlist(folder_, temporary_);
    temporary_.clear();
    return Outcome::REFUSED;
  }
  Unlist(folder_, temporary_);
  temporary_.clear();
  return Outcome::REPLACED;
}

void RemoveUnfinishedTemporaries() {
  const std::lock_guard<std::mutex> lock(namedMutex);
  for (const NamedTemporary& temporary : Named()) unlinkat(temporary.folder, temporary.name.c_str(), 0);
  Named().clear();
}

bool IsAtomicWriteTemporary(std::string_view path, std::string_view candidate) {
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string stem = std::string(folder) + std::string(TemporaryStem(path.substr(folder.size())));
  return candidate.size() == stem.size() + TEMPORARY_INFIX.size() + TEMPORARY_UNIQUE &&
         candidate.substr(0, stem.size()) == stem &&
         candidate.substr(stem.size(), TEMPORARY_INFIX.size()) == TEMPORARY_INFIX;
}

}  // namespace platform
