#include "EntryMoves.h"

#include <fcntl.h>
#include <sys/random.h>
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
bool RemoveRightAfterALook(int folder, const char* name, const FileIdentity& identity) {
  struct stat st {};
  return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityIn(st) == identity &&
         unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

// Whether the entry at name of folder is the output, as the placement found it at the start.
bool Holds(int folder, const char* name, const FileIdentity& output) {
  struct stat st {};
  return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityIn(st) == output;
}

}  // namespace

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

std::string MoveAside(int folder, const char* name) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const std::string aside = FreshName(folder, name);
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
               Replaced* replaced, const std::function<void()>& beforeAct) {
  *replaced = Replaced{};
  struct stat own {};
  if (fstatat(fromFolder, from, &own, AT_SYMLINK_NOFOLLOW) != 0) return Placed::FAILED;
  const FileIdentity output = IdentityIn(own);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    // A first look refuses at once what may not be replaced, without moving it about.
    struct stat there {};
    const bool taken = fstatat(toFolder, to, &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (taken && !(mayReplace && mayReplace(toFolder, to, there))) return Placed::TAKEN;
    if (!taken && errno != ENOENT) return Placed::FAILED;
    if (beforeAct) beforeAct();
    if (!taken) {
      const Placed free = TakeFreeName(fromFolder, from, toFolder, to, output);
      // Taken meanwhile: looked at again.
      if (free == Placed::TAKEN && mayReplace) continue;
      return free;
    }
    if (renameat2(fromFolder, from, toFolder, to, RENAME_EXCHANGE) == 0) {
      struct stat out {};
      if (fstatat(fromFolder, from, &out, AT_SYMLINK_NOFOLLOW) == 0 && mayReplace(fromFolder, from, out)) {
        *replaced = {fromFolder, from, out};
        return Placed::PLACED;
      }
      // Not what may be replaced (it took the name in between): it goes back.
      renameat2(fromFolder, from, toFolder, to, RENAME_EXCHANGE);
      return Holds(fromFolder, from, output) ? Placed::TAKEN : Placed::FAILED;
    }
    // Gone in between: the name is free now.
    if (errno == ENOENT && Holds(fromFolder, from, output)) continue;
    if (!NoSuchRename()) return Placed::FAILED;
    // A file system without exchanges: what stands there is moved aside and looked at there.
    const std::string aside = MoveAside(toFolder, to);
    if (aside.empty()) {
      if (errno == ENOENT) continue;
      return Placed::FAILED;
    }
    struct stat out {};
    if (fstatat(toFolder, aside.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !mayReplace(toFolder, aside.c_str(), out)) {
      PutBack(toFolder, aside, to);
      return Placed::TAKEN;
    }
    const Placed placed = TakeFreeName(fromFolder, from, toFolder, to, output);
    if (placed != Placed::PLACED) {
      PutBack(toFolder, aside, to);
      return placed;
    }
    *replaced = {toFolder, aside, out};
    return Placed::PLACED;
  }
  return Placed::TAKEN;
}

bool RemoveChecked(int folder, const char* name, const FileIdentity& identity, const char* hookTarget) {
  struct stat there {};
  // A first look spares moving about what is plainly something else.
  if (fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) != 0 || IdentityIn(there) != identity) return false;
  if (hookTarget) RunWriterHook(hookTarget, LUMADEX_WRITER_ACTS);
  const std::string aside = MoveAside(folder, name);
  if (aside.empty()) return NoRoomForANewName() && RemoveRightAfterALook(folder, name, identity);
  struct stat moved {};
  if (fstatat(folder, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || IdentityIn(moved) != identity) {
    PutBack(folder, aside, name);
    return false;
  }
  if (unlinkat(folder, aside.c_str(), S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0) == 0) return true;
  // A folder that is not empty (any more), say: it keeps its name.
  PutBack(folder, aside, name);
  return false;
}

}  // namespace platform::entries
