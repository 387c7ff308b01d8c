#include "platform/AtomicOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/AtomicOutputHook.h"
#include "platform/OutsideFile.h"

#include "EntryMoves.h"

namespace {

// Names taken by others in between are tried again, a bounded number of times.
constexpr int TEMPORARY_ATTEMPTS = 100;

std::atomic<void (*)(const char*, int)> writerHook{nullptr};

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
// The outputs placed to be kept track of that their writers have not handed over yet, each with
// its writer: a process stopped meanwhile takes them back. Under namedMutex too, so that a stop
// finds a placement either as the temporary file or here.
std::vector<std::pair<const void*, platform::PlacedOutput>>& Unclaimed() {
  static auto* unclaimed = new std::vector<std::pair<const void*, platform::PlacedOutput>>;
  return *unclaimed;
}

void Unclaim(const void* writer) {
  std::vector<std::pair<const void*, platform::PlacedOutput>>& unclaimed = Unclaimed();
  unclaimed.erase(std::remove_if(unclaimed.begin(), unclaimed.end(), [writer](const auto& u) { return u.first == writer; }),
                  unclaimed.end());
}

void Unlist(int folder, const std::string& name) {
  std::vector<NamedTemporary>& named = Named();
  named.erase(std::remove_if(named.begin(), named.end(),
                             [&](const NamedTemporary& t) { return t.folder == folder && t.name == name; }),
              named.end());
}

// Whether what stands at the entry name of folder (AT_FDCWD: name is a path of its own), as lstat
// found it, may be replaced by a writer that reads the files of these identities.
bool MayReplaceFound(int folder, const char* name, const struct stat& there,
                     const std::vector<platform::FileIdentity>& inputs) {
  if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) return false;
  struct stat named {};
  // A dangling link is replaced itself.
  if (inputs.empty() || fstatat(folder, name, &named, 0) != 0) return true;
  return std::find(inputs.begin(), inputs.end(), platform::FileIdentity{named.st_dev, named.st_ino}) == inputs.end();
}

// PlaceFile's rule: only the regular file replaces names.
platform::entries::MayReplace OnlyTheFileAgreedTo(const std::optional<platform::FileIdentity>& replaces) {
  if (!replaces) return {};
  return [agreed = *replaces](const platform::entries::Found& there) {
    return S_ISREG(there.st.st_mode) && platform::FileIdentity{there.st.st_dev, there.st.st_ino} == agreed;
  };
}

// The folder part of a path ("." for none) and the name in it.
std::pair<std::string, std::string> FolderAndName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

extern "C" void LumadexSetWriterHook(void (*hook)(const char* target, int point)) { writerHook = hook; }

void platform::RunWriterHook(const char* target, int point) {
  if (void (*hook)(const char*, int) = writerHook.load()) hook(target, point);
}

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

std::optional<FileStamp> StampAt(int folder, const char* name) {
  entries::Found found;
  if (!entries::LookAt(folder, name, &found)) return std::nullopt;
  return found.stamp;
}

std::optional<FileStamp> StampOf(int fd) {
  entries::Found found;
  if (!entries::LookAtDescriptor(fd, &found)) return std::nullopt;
  return found.stamp;
}

bool MayReplace(const std::string& target, const std::string& source) {
  std::vector<FileIdentity> inputs;
  if (!source.empty())
    if (const std::optional<FileIdentity> read = IdentityOf(source)) inputs.push_back(*read);
  return MayReplace(target, inputs);
}

bool MayReplace(const std::string& target, const std::vector<FileIdentity>& inputs) {
  // No file can be made in a folder that is not there, nor in one of the kernel's.
  const std::string folder = FolderAndName(target).first;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || OnKernelFileSystem(folder.c_str())) return false;
  struct stat there {};
  if (lstat(target.c_str(), &there) != 0) return errno == ENOENT;
  return MayReplaceFound(AT_FDCWD, target.c_str(), there, inputs);
}

namespace {

// The test hook at LUMADEX_WRITER_ACTS for hookTarget, as a placement's only step; none for null.
entries::Steps HookAt(const char* hookTarget) {
  entries::Steps steps;
  if (hookTarget) steps.beforeAct = [hookTarget] { RunWriterHook(hookTarget, LUMADEX_WRITER_ACTS); };
  return steps;
}

// PlaceFileAt, with the hook at LUMADEX_WRITER_ACTS for hookTarget when given.
Placed PlaceFileThrough(int fromFolder, const char* from, int toFolder, const char* to,
                        const std::optional<FileIdentity>& replaces, const char* hookTarget,
                        const std::optional<FileIdentity>& written = std::nullopt) {
  struct stat own {};
  if (written && (fstatat(fromFolder, from, &own, AT_SYMLINK_NOFOLLOW) != 0 ||
                  FileIdentity{own.st_dev, own.st_ino} != *written))
    return Placed::FAILED;
  entries::Replaced replaced;
  const Placed placed = entries::PlaceAt(fromFolder, from, toFolder, to, OnlyTheFileAgreedTo(replaces), &replaced,
                                         HookAt(hookTarget));
  // The file agreed to goes once the output stands in its place.
  if (placed == Placed::PLACED && !replaced.name.empty()) unlinkat(replaced.folder, replaced.name.c_str(), 0);
  return placed;
}

// A folder of path opened for the entries in it, closed with the object.
struct OpenFolder {
  explicit OpenFolder(const std::string& folder) : fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd >= 0) close(fd);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  const int fd;
};

}  // namespace

Placed PlaceFileAt(int fromFolder, const char* from, int toFolder, const char* to,
                   const std::optional<FileIdentity>& replaces) {
  return PlaceFileThrough(fromFolder, from, toFolder, to, replaces, nullptr);
}

std::optional<FileIdentity> RegularFileAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

Placed PlaceFile(const std::string& from, const std::string& target, const std::optional<FileIdentity>& replaces,
                 const std::optional<FileIdentity>& written) {
  RunWriterHook(target.c_str(), LUMADEX_WRITER_REPLACES);
  const auto [fromFolderPath, fromName] = FolderAndName(from);
  const auto [toFolderPath, toName] = FolderAndName(target);
  const OpenFolder fromFolder(fromFolderPath), toFolder(toFolderPath);
  if (fromFolder.fd < 0 || toFolder.fd < 0) return Placed::FAILED;
  return PlaceFileThrough(fromFolder.fd, fromName.c_str(), toFolder.fd, toName.c_str(), replaces, target.c_str(),
                          written);
}

bool RemoveIfSame(const std::string& path, const FileIdentity& made) {
  const auto [folderPath, name] = FolderAndName(path);
  if (name.empty() || name == "." || name == "..") return false;
  const OpenFolder folder(folderPath);
  return folder.fd >= 0 && entries::RemoveChecked(folder.fd, name.c_str(), made, path.c_str());
}

bool RemoveIfSameAt(int folder, const char* name, const FileIdentity& made) {
  return entries::RemoveChecked(folder, name, made, name);
}

bool RemoveIfSameAt(int folder, const char* name, const FileStamp& made) {
  return entries::RemoveChecked(folder, name, made, name);
}

bool PutBackAt(int folder, const char* from, const char* to, const FileStamp& stamp,
               const std::function<bool(const std::string& aside)>& beforeMove) {
  entries::Found there;
  if (!entries::LookAt(folder, from, &there) || !there.Is(stamp)) return false;
  const std::string aside = entries::MoveAside(folder, from, beforeMove);
  if (aside.empty()) return false;
  entries::Found moved;
  const bool looked = entries::LookAt(folder, aside.c_str(), &moved);
  moved.moved = true;
  if (looked && moved.Is(stamp)) {
    RunWriterHook(to, LUMADEX_WRITER_ACTS);
    if (entries::PutBack(folder, aside, to)) return true;
  }
  entries::PutBack(folder, aside, from);
  return false;
}

bool TakeBackOutput(const PlacedOutput& output) {
  const int folder = output.folder.Descriptor();
  const char* name = output.name.c_str();
  if (folder < 0 || output.name.empty()) return false;
  entries::Found kept;
  // A kept name that no longer holds the file kept leaves nothing to put back.
  if (!output.kept || !entries::LookAt(folder, output.kept->name.c_str(), &kept) || !kept.Is(output.kept->stamp))
    return entries::RemoveChecked(folder, name, output.stamp, name);
  // The kept file takes the name again in place of the output, only while that stands there (or
  // nothing does); the output comes away under the kept name and goes.
  entries::Replaced replaced;
  const Placed back = entries::PlaceAt(
      folder, output.kept->name.c_str(), folder, name,
      [placed = output.stamp](const entries::Found& there) { return S_ISREG(there.st.st_mode) && there.Is(placed); },
      &replaced, HookAt(name));
  if (back == Placed::PLACED) {
    if (!replaced.name.empty()) unlinkat(replaced.folder, replaced.name.c_str(), 0);
    return true;
  }
  // Another file took the name since: it replaced the output, as it would have replaced the file
  // kept, which goes.
  if (back == Placed::TAKEN) entries::RemoveChecked(folder, output.kept->name.c_str(), output.kept->stamp);
  return false;
}

bool DropKept(const PlacedOutput& output) {
  if (!output.kept) return true;
  const int folder = output.folder.Descriptor();
  const char* kept = output.kept->name.c_str();
  if (folder >= 0 && entries::RemoveChecked(folder, kept, output.kept->stamp)) return true;
  struct stat there {};
  return folder >= 0 && fstatat(folder, kept, &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

AtomicOutput::AtomicOutput(const std::string& target, std::vector<FileIdentity> inputs, FileAccess access)
    : target_(target), inputs_(std::move(inputs)), access_(access) {
  std::string folder;
  std::tie(folder, name_) = FolderAndName(target);
  // No file has such a name; a path ending in "/" names a folder.
  if (name_.empty() || name_ == "." || name_ == "..") return;
  RunWriterHook(target_.c_str(), LUMADEX_WRITER_OPENS_FOLDER);
  folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return;
  // A file without a name until Commit links it in: a process killed meanwhile leaves nothing.
  fd_ = openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // File systems without such files (FUSE, NFS, FAT) get a named one, which a process that must
  // stop before it is done removes (RemoveUnfinishedTemporaries).
  MakeNamedTemporary(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
}

bool AtomicOutput::MakeNamedTemporary(int flags) {
  const bool linked = !(flags & O_CREAT);
  std::optional<FileStamp> unnamed;
  if (linked && observer_) unnamed = StampOf(fd_);
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    temporary_ = entries::FreshName(folder_, name_);
    // The link moves the file's change time on.
    if (unnamed && !Tell(PlacementStep::Stage::NAMING, unnamed->Unchanged())) break;
    // Listed in the same hold of the lock that names it: a stop finds it.
    const std::lock_guard<std::mutex> lock(namedMutex);
    const int made = linked ? linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd_)).c_str(), folder_,
                                     temporary_.c_str(), AT_SYMLINK_FOLLOW)
                            : openat(folder_, temporary_.c_str(), flags, 0600);
    if (made >= 0) {
      if (!linked) fd_ = made;
      Named().push_back({folder_, temporary_});
      return true;
    }
    if (errno != EEXIST) break;
  }
  temporary_.clear();
  return false;
}

void AtomicOutput::Observe(PlacementObserver observer) {
  observer_ = std::move(observer);
  if (!observer_ || fd_ < 0 || temporary_.empty()) return;
  if (const std::optional<FileStamp> now = StampOf(fd_)) {
    FileStamp written = FileStamp::Of(now->identity);
    written.born = now->born;
    unnoted_ = !Tell(PlacementStep::Stage::NAMED, written);
  }
}

bool AtomicOutput::Tell(PlacementStep::Stage stage, const FileStamp& output, const std::string& kept,
                        const FileStamp& keptStamp) const {
  if (!observer_) return true;
  PlacementStep step;
  step.stage = stage;
  step.folder = folder_;
  step.name = name_;
  step.temporary = temporary_;
  step.output = output;
  step.kept = kept;
  step.keptStamp = keptStamp;
  return observer_(step);
}

AtomicOutput::~AtomicOutput() {
  DropKept();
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

mode_t AtomicOutput::ModeInPlaceOf(const struct stat* replaced) const {
  // A replaced regular file keeps its permissions, never its setuid, setgid or sticky bit; a new
  // file, or one that takes a link's place (whatever the link points to), takes the access's mode.
  // A file every user reads has its one mode.
  if (access_ == FileAccess::EVERY_USER) return 0644;
  if (replaced && S_ISREG(replaced->st_mode)) return replaced->st_mode & 0777;
  return access_ == FileAccess::PRIVATE ? 0600 : NewFileMode();
}

AtomicOutput::Outcome AtomicOutput::Commit(const std::function<bool()>& mayPlace) {
  if (unnoted_) {
    Discard();
    return Outcome::NOT_STORED;
  }
  if (fd_ < 0) {
    Discard();
    return Outcome::REFUSED;
  }
  // The file was made 0600; it takes the mode for what stands at the target now, and that of what
  // the rename took the place of in the end, where that is something else.
  struct stat existing {};
  const mode_t mode =
      ModeInPlaceOf(fstatat(folder_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 ? &existing : nullptr);
  const std::optional<FileIdentity> written = IdentityOf(fd_);
  bool stored = written && fchmod(fd_, mode) == 0 && fsync(fd_) == 0;
  // The file without a name gets one beside the target only now, complete, for the rename: a
  // process that notes its placements notes it first.
  if (stored && temporary_.empty()) stored = MakeNamedTemporary(0);
  std::optional<FileStamp> named;
  if (stored && observer_) {
    named = StampOf(fd_);
    stored = named.has_value();
  }
  if (named && !Tell(PlacementStep::Stage::NAMED, *named)) stored = false;
  // Held past the rename for the mode, which is settled only by what the rename replaced.
  const int held = stored ? dup(fd_) : -1;
  stored = held >= 0 && close(fd_) == 0 && stored;
  fd_ = -1;
  if (!stored) {
    if (held >= 0) close(held);
    Discard();
    return Outcome::NOT_STORED;
  }
  RunWriterHook(target_.c_str(), LUMADEX_WRITER_REPLACES);
  std::unique_lock<std::mutex> lock(namedMutex);
  // The test's hook may write files of its own, which take the lock.
  const auto hook = [this, &lock] {
    lock.unlock();
    RunWriterHook(target_.c_str(), LUMADEX_WRITER_ACTS);
    lock.lock();
  };
  // The mode follows what the placement approves of replacing, last of all what it did take the
  // place of: set through the file held, before the name is taken where the file system moves
  // the target aside first, and at once after an exchange.
  mode_t current = mode;
  const auto settle = [&current, held, this](const struct stat* found) {
    const mode_t wanted = ModeInPlaceOf(found);
    if (wanted != current && fchmod(held, wanted) == 0) current = wanted;
  };
  const entries::MayReplace rule =
      placeOnly_ ? OnlyTheFileAgreedTo(replaces_)
                 : [this](const entries::Found& there) {
                     return MayReplaceFound(there.folder, there.name, there.st, inputs_);
                   };
  const entries::MayReplace mayReplace =
      rule ? [&rule, &settle](const entries::Found& there) {
        if (!rule(there)) return false;
        settle(&there.st);
        return true;
      }
           : entries::MayReplace();
  // The observer hears of each step with the lock let go, as the test's hook does.
  bool unnoted = false;
  const auto tell = [this, &lock, &unnoted](PlacementStep::Stage stage, const FileStamp& output,
                                            const std::string& kept, const FileStamp& keptStamp) {
    lock.unlock();
    unnoted = !Tell(stage, output, kept, keptStamp);
    lock.lock();
    return !unnoted;
  };
  entries::Steps steps;
  steps.beforeAct = hook;
  if (observer_ && named) {
    // The act moves the change time of what it moves on: of the output, unless what stands at the
    // name is only moved aside first. The output as it is now, its mode maybe set since.
    steps.placing = [&](const std::string& aside, const entries::Found* there) {
      const bool exchange = there && aside == temporary_;
      const FileStamp now = StampOf(held).value_or(named->Unchanged());
      return tell(PlacementStep::Stage::PLACING, there && !exchange ? now : now.Unchanged(), aside,
                  there ? there->stamp.Unchanged() : FileStamp{});
    };
    steps.movedAside = [&](const std::string& aside, const entries::Found& there) {
      return tell(PlacementStep::Stage::ASIDE, named->Unchanged(), aside, there.stamp);
    };
  }
  // Removed by a stop meanwhile: the rename finds nothing and the target stays as it was.
  entries::Replaced replaced;
  const bool placed =
      (!mayPlace || mayPlace()) &&
      (!placeOnly_ || !replaces_ || std::find(inputs_.begin(), inputs_.end(), *replaces_) == inputs_.end()) &&
      entries::PlaceAt(folder_, temporary_.c_str(), folder_, name_.c_str(), mayReplace, &replaced, steps) ==
          Placed::PLACED;
  Unlist(folder_, temporary_);
  if (!placed) {
    // The output, unless another program's file came to stand under its name in between.
    entries::RemoveChecked(folder_, temporary_.c_str(), *written);
    temporary_.clear();
    close(held);
    return unnoted ? Outcome::NOT_STORED : Outcome::REFUSED;
  }
  if (replaced.name.empty()) settle(nullptr);
  // The output as the placement left it: its change time is the last act's. Looked at under its
  // name where the file system answers no look through a file whose first name went (FUSE).
  std::optional<FileStamp> placedStamp = StampOf(held);
  if (!placedStamp)
    if (const std::optional<FileStamp> there = StampAt(folder_, name_.c_str()); there && there->identity == *written)
      placedStamp = there;
  close(held);
  bool keeps = false;
  // Kept for an observer too until it has noted the output where it stands, which puts it back
  // when it cannot.
  if (keepReplaced_ || observer_) {
    // Listed in the same hold of the lock that unlisted the temporary file, which now holds what
    // the output replaced: a stop finds the one or the other.
    placement_ = PlacedOutput{HeldFolder::Duplicate(folder_), name_,
                              placedStamp ? *placedStamp : FileStamp::Of(*written), std::nullopt};
    if (!replaced.name.empty()) placement_->kept = KeptFile{replaced.name, replaced.stamp};
    keeps = placement_->folder.Descriptor() >= 0;
    if (keeps)
      Unclaimed().emplace_back(this, *placement_);
    else
      placement_.reset();
  }
  if (!keeps && !replaced.name.empty()) unlinkat(replaced.folder, replaced.name.c_str(), 0);
  lock.unlock();
  const bool noted =
      !observer_ ||
      (placedStamp &&
       Tell(PlacementStep::Stage::PLACED, *placedStamp, keeps ? replaced.name : std::string(), replaced.stamp));
  temporary_.clear();
  if (!noted) {
    if (placement_) {
      {
        const std::lock_guard<std::mutex> unclaim(namedMutex);
        Unclaim(this);
      }
      TakeBackOutput(*placement_);
      placement_.reset();
      return Outcome::NOT_STORED;
    }
    // Not kept (no folder handle was left to keep it through): the output stays in place of what
    // it replaced, gone already, rather than leave nothing there.
    if (replaced.name.empty() &&
        entries::RemoveChecked(folder_, name_.c_str(), placedStamp ? *placedStamp : FileStamp::Of(*written)))
      return Outcome::NOT_STORED;
  }
  if (!keepReplaced_) DropKept();
  return Outcome::REPLACED;
}

void AtomicOutput::HandedOver() {
  const std::lock_guard<std::mutex> lock(namedMutex);
  Unclaim(this);
  placement_.reset();
}

void AtomicOutput::DropKept() {
  if (!placement_) return;
  {
    const std::lock_guard<std::mutex> lock(namedMutex);
    Unclaim(this);
  }
  platform::DropKept(*placement_);
  placement_.reset();
}

void RemoveUnfinishedTemporaries() {
  const std::lock_guard<std::mutex> lock(namedMutex);
  for (const NamedTemporary& temporary : Named()) unlinkat(temporary.folder, temporary.name.c_str(), 0);
  Named().clear();
  // The last first: an output placed twice under one name puts back the file the first replaced.
  for (auto placed = Unclaimed().rbegin(); placed != Unclaimed().rend(); ++placed) TakeBackOutput(placed->second);
  Unclaimed().clear();
}

bool IsAtomicWriteTemporary(std::string_view path, std::string_view candidate) {
  const size_t slash = path.rfind('/');
  const size_t folder = slash == std::string_view::npos ? 0 : slash + 1;
  if (candidate.size() < folder || candidate.substr(0, folder) != path.substr(0, folder)) return false;
  const OpenFolder opened(folder == 0 ? std::string(".") : std::string(path.substr(0, folder)));
  return entries::IsFreshName(path.substr(folder), candidate.substr(folder), entries::NameLimit(opened.fd));
}

}  // namespace platform
