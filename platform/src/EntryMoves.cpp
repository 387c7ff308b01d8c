#include "EntryMoves.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/AtomicOutputHook.h"

namespace platform::entries {

namespace {

constexpr std::string_view FRESH_INFIX = ".tmp";
constexpr size_t FRESH_UNIQUE = 6;
// The longest name a folder entry may have where the file system does not say (NAME_MAX of the
// common file systems).
constexpr size_t NAME_LIMIT = 255;
// Names taken by others in between are tried again, a bounded number of times; so is a name that
// changes hands while it is being replaced.
constexpr int ATTEMPTS = 100;

// The start of a fresh name for an entry of this name: the name itself, or as much of it as
// leaves room for the rest within the limit, cut before a character, not inside one.
std::string_view FreshStem(std::string_view name, size_t limit) {
  const size_t rest = FRESH_INFIX.size() + FRESH_UNIQUE;
  const size_t room = limit > rest ? limit - rest : 0;
  if (name.size() <= room) return name;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::string UniqueLetters() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[FRESH_UNIQUE] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    for (unsigned char& byte : random) byte = static_cast<unsigned char>(rand());
  std::string unique;
  for (unsigned char byte : random) unique += letters[byte % (sizeof letters - 1)];
  return unique;
}

FileIdentity IdentityIn(const struct stat& st) { return {st.st_dev, st.st_ino}; }

FileTime TimeIn(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

// A look without statx (a kernel or a filter that refuses it): no birth time.
bool LookByStat(int folder, const char* name, int flags, Found* found) {
  if (fstatat(folder, name, &found->st, flags) != 0) return false;
  found->stamp = FileStamp::Of(IdentityIn(found->st));
  found->stamp.size = static_cast<uint64_t>(found->st.st_size);
  found->stamp.changed = FileTime{found->st.st_ctim.tv_sec, static_cast<uint32_t>(found->st.st_ctim.tv_nsec)};
  found->stamp.modified = FileTime{found->st.st_mtim.tv_sec, static_cast<uint32_t>(found->st.st_mtim.tv_nsec)};
  return true;
}

// One look through statx, which tells the birth time where the file system keeps one; what lstat
// would tell is taken from the same look.
bool Look(int folder, const char* name, int flags, Found* found) {
  *found = Found{};
  found->folder = folder;
  found->name = name;
  struct statx sx {};
  if (statx(folder, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL) return false;
    return LookByStat(folder, name, flags, found);
  }
  struct stat& st = found->st;
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = sx.stx_blksize;
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  found->stamp = FileStamp::Of(IdentityIn(st));
  found->stamp.size = sx.stx_size;
  if (sx.stx_mask & STATX_CTIME) found->stamp.changed = TimeIn(sx.stx_ctime);
  if (sx.stx_mask & STATX_MTIME) found->stamp.modified = TimeIn(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) found->stamp.born = TimeIn(sx.stx_btime);
  return true;
}

bool NoSuchRename() { return errno == EINVAL || errno == ENOSYS; }

// Takes the free name to for from: a rename that never replaces, or a hard link and the removal
// of from's name. The output is never left with both names.
Placed TakeFreeName(int fromFolder, const char* from, int toFolder, const char* to, const FileIdentity& output) {
  if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return Placed::PLACED;
  if (errno == EEXIST) return Placed::TAKEN;
  if (!NoSuchRename()) return Placed::FAILED;
  // A file system without a rename that never replaces: a new hard link takes only a free name.
  if (linkat(fromFolder, from, toFolder, to, 0) != 0) return errno == EEXIST ? Placed::TAKEN : Placed::FAILED;
  if (unlinkat(fromFolder, from, 0) == 0) return Placed::PLACED;
  // from stays: the name just given goes again, and the placement failed.
  RemoveChecked(toFolder, to, output);
  return Placed::FAILED;
}

// A full disk, or a full quota, has no room for the new entry a move aside makes, where the
// removal itself would make room.
bool NoRoomForANewName() { return errno == ENOSPC || errno == EDQUOT; }

// The removal of an entry that cannot be moved aside: the entry is looked at and its name removed
// at once after the look. Unlike the move aside, this leaves the instant between the look and the
// removal: a file another program renames onto the name in that instant would go in place of the
// one looked at. Only the file's own name is left to that instant, nothing the run did not look
// at otherwise.
bool RemoveRightAfterALook(int folder, const char* name, const FileStamp& stamp) {
  Found there;
  return LookAt(folder, name, &there) && there.Is(stamp) &&
         unlinkat(folder, name, S_ISDIR(there.st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

// Whether the entry at name of folder is the output, as the placement found it at the start.
bool Holds(int folder, const char* name, const FileIdentity& output) {
  struct stat st {};
  return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityIn(st) == output;
}

}  // namespace

bool LookAt(int folder, const char* name, Found* found) { return Look(folder, name, AT_SYMLINK_NOFOLLOW, found); }

bool LookAtDescriptor(int fd, Found* found) { return Look(fd, "", AT_EMPTY_PATH, found); }

size_t NameLimit(int folder) {
  // eCryptfs, for one, takes much shorter names than the 255 bytes of most file systems.
  const long limit = fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 && static_cast<size_t>(limit) < NAME_LIMIT ? static_cast<size_t>(limit) : NAME_LIMIT;
}

std::string FreshName(int folder, std::string_view name) {
  return std::string(FreshStem(name, NameLimit(folder))) + std::string(FRESH_INFIX) + UniqueLetters();
}

bool IsFreshName(std::string_view name, std::string_view candidate, size_t limit) {
  const std::string_view stem = FreshStem(name, limit);
  return candidate.size() == stem.size() + FRESH_INFIX.size() + FRESH_UNIQUE && candidate.substr(0, stem.size()) == stem &&
         candidate.substr(stem.size(), FRESH_INFIX.size()) == FRESH_INFIX;
}

std::string MoveAside(int folder, const char* name, const std::function<bool(const std::string& aside)>& beforeMove) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const std::string aside = FreshName(folder, name);
    if (beforeMove && !beforeMove(aside)) {
      errno = ECANCELED;
      return {};
    }
    if (renameat2(folder, name, folder, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (!NoSuchRename()) return {};
    // No rename that never replaces: the fresh name is first taken by a placeholder of the run's
    // own, of the kind a rename may replace, and the entry renamed over it.
    struct stat st {};
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    const bool folderThere = S_ISDIR(st.st_mode);
    int made = folderThere ? mkdirat(folder, aside.c_str(), 0700)
                           : openat(folder, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    if (!folderThere) close(made);
    if (renameat(folder, name, folder, aside.c_str()) == 0) return aside;
    const int error = errno;
    unlinkat(folder, aside.c_str(), folderThere ? AT_REMOVEDIR : 0);
    errno = error;
    return {};
  }
  errno = EEXIST;
  return {};
}

bool PutBack(int folder, const std::string& aside, const char* name) {
  if (renameat2(folder, aside.c_str(), folder, name, RENAME_NOREPLACE) == 0) return true;
  if (!NoSuchRename()) return false;
  struct stat st {};
  if (fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A folder cannot take a second name: it goes back by a rename, which replaces an empty folder
  // at most, and only one put there in the moment since it was moved.
  if (S_ISDIR(st.st_mode)) return renameat(folder, aside.c_str(), folder, name) == 0;
  if (linkat(folder, aside.c_str(), folder, name, 0) != 0) return false;
  unlinkat(folder, aside.c_str(), 0);
  return true;
}

Placed PlaceAt(int fromFolder, const char* from, int toFolder, const char* to, const MayReplace& mayReplace,
               Replaced* replaced, const Steps& steps) {
  *replaced = Replaced{};
  struct stat own {};
  if (fstatat(fromFolder, from, &own, AT_SYMLINK_NOFOLLOW) != 0) return Placed::FAILED;
  const FileIdentity output = IdentityIn(own);
  const auto act = [&steps] {
    if (steps.beforeAct) steps.beforeAct();
  };
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    // A first look refuses at once what may not be replaced, without moving it about.
    Found there;
    const bool taken = LookAt(toFolder, to, &there);
    if (taken && !(mayReplace && mayReplace(there))) return Placed::TAKEN;
    if (!taken && errno != ENOENT) return Placed::FAILED;
    if (!taken) {
      if (steps.placing && !steps.placing({}, nullptr)) return Placed::FAILED;
      act();
      const Placed free = TakeFreeName(fromFolder, from, toFolder, to, output);
      // Taken meanwhile: looked at again.
      if (free == Placed::TAKEN && mayReplace) continue;
      return free;
    }
    if (steps.placing && !steps.placing(from, &there)) return Placed::FAILED;
    act();
    if (renameat2(fromFolder, from, toFolder, to, RENAME_EXCHANGE) == 0) {
      Found out;
      if (LookAt(fromFolder, from, &out)) {
        out.moved = true;
        if (mayReplace(out)) {
          *replaced = {fromFolder, from, out.st, out.stamp};
          return Placed::PLACED;
        }
      }
      // Not what may be replaced (it took the name in between): it goes back.
      renameat2(fromFolder, from, toFolder, to, RENAME_EXCHANGE);
      return Holds(fromFolder, from, output) ? Placed::TAKEN : Placed::FAILED;
    }
    // Gone in between: the name is free now.
    if (errno == ENOENT && Holds(fromFolder, from, output)) continue;
    if (!NoSuchRename()) return Placed::FAILED;
    // A file system without exchanges: what stands there is moved aside and looked at there.
    const std::string aside = MoveAside(toFolder, to, [&](const std::string& name) {
      return !steps.placing || steps.placing(name, &there);
    });
    if (aside.empty()) {
      if (errno == ENOENT) continue;
      return Placed::FAILED;
    }
    Found out;
    const bool looked = LookAt(toFolder, aside.c_str(), &out);
    out.moved = true;
    if (!looked || !mayReplace(out)) {
      PutBack(toFolder, aside, to);
      return Placed::TAKEN;
    }
    if (steps.movedAside && !steps.movedAside(aside, out)) {
      PutBack(toFolder, aside, to);
      return Placed::FAILED;
    }
    const Placed placed = TakeFreeName(fromFolder, from, toFolder, to, output);
    if (placed != Placed::PLACED) {
      PutBack(toFolder, aside, to);
      return placed;
    }
    *replaced = {toFolder, aside, out.st, out.stamp};
    return Placed::PLACED;
  }
  return Placed::TAKEN;
}

bool RemoveChecked(int folder, const char* name, const FileStamp& stamp, const char* hookTarget) {
  Found there;
  // A first look spares moving about what is plainly something else.
  if (!LookAt(folder, name, &there) || !there.Is(stamp)) return false;
  if (hookTarget) RunWriterHook(hookTarget, LUMADEX_WRITER_ACTS);
  const std::string aside = MoveAside(folder, name);
  if (aside.empty()) return NoRoomForANewName() && RemoveRightAfterALook(folder, name, stamp);
  Found moved;
  const bool looked = LookAt(folder, aside.c_str(), &moved);
  moved.moved = true;
  if (!looked || !moved.Is(stamp)) {
    PutBack(folder, aside, name);
    return false;
  }
  if (unlinkat(folder, aside.c_str(), S_ISDIR(moved.st.st_mode) ? AT_REMOVEDIR : 0) == 0) return true;
  // A folder that is not empty (any more), say: it keeps its name.
  PutBack(folder, aside, name);
  return false;
}

}  // namespace platform::entries
