#include "updater/InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#include "platform/AtomicFile.h"
#include "platform/OutsideFile.h"
#include "updater/TextFile.h"

namespace updatra {
namespace {

// Journals of earlier programs name a target's backup by this fixed suffix.
constexpr const char* LEGACY_BACKUP_SUFFIX = ".updold";
// The last line of the journal of a run that is installed for good: once it is there, a recovery
// keeps the new files. It holds no tab, so no reader, this one or an older one, takes it for an
// entry.
constexpr std::string_view COMPLETE_MARK = "complete";
constexpr std::string_view TEMPORARY_PREFIX = "/.install-";
constexpr std::string_view BACKUP_PREFIX = "/.updold-";
constexpr size_t RANDOM_LETTERS = 6;
// Far above the journal of the largest list: a line per file.
constexpr int64_t JOURNAL_LIMIT = int64_t(64) << 20;

// A name of the run's own beside target: prefix and random letters. It is made exclusively by
// whoever takes it (open with O_EXCL, link), so a file of that name already there is never taken.
std::string NameBeside(const std::string& target, std::string_view prefix) {
  static constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = FolderOf(target) + std::string(prefix);
  for (size_t i = 0; i < RANDOM_LETTERS; ++i) name += LETTERS[random() % LETTERS.size()];
  return name;
}

// The name of path in its folder.
const char* NameIn(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

bool HasFormOf(const std::string& path, std::string_view prefix) {
  size_t slash = path.rfind('/');
  return slash != std::string::npos && path.size() == slash + prefix.size() + RANDOM_LETTERS &&
         path.compare(slash, prefix.size(), prefix) == 0;
}

// The recovery removes only names of the form it gives its temporary files.
bool IsTemporaryName(const std::string& path) { return HasFormOf(path, TEMPORARY_PREFIX); }

using platform::FileIdentity;

// An identity in the journal: "device:inode"; a target written more than once has its files'
// identities joined by commas.
std::string IdentityText(const FileIdentity& identity) {
  return std::to_string(identity.device) + ":" + std::to_string(identity.inode);
}

std::optional<FileIdentity> IdentityFromText(std::string_view text) {
  const size_t colon = text.find(':');
  unsigned long long device = 0, inode = 0;
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits, unsigned long long& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  };
  if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode)) return std::nullopt;
  return FileIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

// The identity of the backup recorded for an entry, when it is the file the run put there: the
// old target, by its identity. A line of an earlier program's journal has none, and names its
// backup by the fixed suffix alone.
std::optional<FileIdentity> OwnBackup(const std::string& backup, const std::string& target,
                                      const std::optional<FileIdentity>& old) {
  if (backup.empty() || (old ? !HasFormOf(backup, BACKUP_PREFIX) : backup != target + LEGACY_BACKUP_SUFFIX))
    return std::nullopt;
  const std::optional<FileIdentity> there = platform::RegularFileAt(backup);
  if (!there || (old && *there != *old)) return std::nullopt;
  return there;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The line of the log for a target that the recovery leaves as it is.
std::string LeftAsItIs(const std::string& target, bool known) {
  return "Left " + target + " as it is: " +
         (known ? "not the file the update installed" : "the journal does not say which file the update installed there");
}

// A kill while the journal is rewritten leaves the rewrite's temporary file beside it.
void RemoveJournalRewrites(const std::string& journal) {
  // Each entry named as the journal is, so that its names are measured against its own folder's
  // limit on a name.
  const std::string folder = journal.substr(0, journal.rfind('/') + 1);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FolderOf(journal), error))
    if (platform::IsAtomicWriteTemporary(journal, folder + entry.path().filename().string()))
      unlink(entry.path().c_str());
}

// What stands at a target that is no regular file, for the message that refuses it.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// Whether a file that begins with head is a program: an ELF object (a program or a shared
// object) or a script that names its interpreter.
bool IsProgram(std::string_view head) { return head.starts_with("\x7f" "ELF") || head.starts_with("#!"); }

// The source is the run's staged copy: the file itself, never a link, and never waited for. Its
// first bytes go to head, for the mode of a new file.
bool CopyInto(const std::string& source, int out, std::string& head) {
  int in = platform::OpenOutsideFile(source.c_str(), platform::OutsideLinks::REFUSE);
  if (in < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (head.size() < 4) head.append(buffer, std::min<size_t>(4 - head.size(), static_cast<size_t>(n)));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  return ok;
}

}  // namespace

std::vector<InstallJournal::Entry> InstallJournal::Load(const std::string& file, bool* complete) {
  std::vector<Entry> entries;
  std::string text;
  *complete = false;
  if (platform::ReadOutsideFile(file.c_str(), JOURNAL_LIMIT, text, platform::OutsideLinks::REFUSE) !=
      platform::ReadOutcome::DONE)
    return entries;
  for (const std::string& line : SplitLines(text)) {
    *complete = line == COMPLETE_MARK;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 2) continue;
    fields.resize(5);
    Entry entry{fields[0], fields[1], fields[2], IdentityFromText(fields[3]), {}};
    for (size_t from = 0; !fields[4].empty() && from <= fields[4].size();) {
      const size_t comma = std::min(fields[4].find(',', from), fields[4].size());
      if (auto identity = IdentityFromText(std::string_view(fields[4]).substr(from, comma - from)))
        entry.placed.push_back(*identity);
      from = comma + 1;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Only a file the run wrote is taken from a target: whatever else stands there (a person's file
// put there since, or one a journal without identities cannot tell from the run's) is left, and
// so is the backup that would have replaced it.
void InstallJournal::Undo(const std::vector<Entry>& entries, std::vector<std::string>* left) {
  auto leave = [&](const std::string& line) {
    if (left) left->push_back(line);
  };
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (IsTemporaryName(it->temporary)) unlink(it->temporary.c_str());
    const std::optional<FileIdentity> there = platform::RegularFileAt(it->target);
    const bool runs = there && std::find(it->placed.begin(), it->placed.end(), *there) != it->placed.end();
    if (it->backup.empty()) {
      if (!(runs && platform::RemoveIfSame(it->target, *there)) && Exists(it->target))
        leave(LeftAsItIs(it->target, !it->placed.empty()));
      continue;
    }
    const std::optional<FileIdentity> backup = OwnBackup(it->backup, it->target, it->old);
    if (!backup) continue;
    // Killed between the backup's link and the rename, the run left the old file under both names.
    if (there == backup) {
      platform::RemoveIfSame(it->backup, *backup);
      continue;
    }
    if (platform::PlaceFile(it->backup, it->target, runs ? there : std::nullopt) != platform::Placed::PLACED)
      leave(LeftAsItIs(it->target, !it->placed.empty()) + "; its earlier version is kept as " + it->backup);
  }
}

void InstallJournal::Finish(const std::vector<Entry>& entries, std::vector<std::string>* left) {
  for (const Entry& e : entries) {
    if (IsTemporaryName(e.temporary)) unlink(e.temporary.c_str());
    const std::optional<FileIdentity> backup = OwnBackup(e.backup, e.target, e.old);
    if (backup && e.old) platform::RemoveIfSame(e.backup, *backup);
    else if (backup && left)
      left->push_back("Left " + e.backup + " as it is: the journal does not say which file the update kept there");
  }
}

bool InstallJournal::RecoverAtStart(std::vector<std::string>* left) {
  RemoveJournalRewrites(file_);
  // Only a journal this program can have written is read and removed: anything else of its name
  // (a link, a FIFO) is neither followed nor waited for here.
  if (!platform::IsRegularFile(file_.c_str(), platform::OutsideLinks::REFUSE)) return true;
  bool complete = false;
  std::vector<Entry> entries = Load(file_, &complete);
  if (complete) Finish(entries, left);
  else Undo(entries, left);
  unlink(file_.c_str());
  return complete;
}

bool InstallJournal::Save(bool complete) const {
  std::string text;
  for (const Entry& e : entries_) {
    text += e.target + "\t" + e.backup + "\t" + e.temporary;
    if (e.old || !e.placed.empty()) text += "\t" + (e.old ? IdentityText(*e.old) : std::string());
    for (size_t i = 0; i < e.placed.size(); ++i) text += (i == 0 ? "\t" : ",") + IdentityText(e.placed[i]);
    text += "\n";
  }
  if (complete) text += std::string(COMPLETE_MARK) + "\n";
  return platform::WriteFileAtomically(file_, text);
}

// The name is in the journal before the file exists, so that a crash at any moment leaves no
// file of the run that the recovery does not know of; and the file's identity is there before the
// file can take the target's place, so that the recovery takes from the target that file alone.
int InstallJournal::CreateTemporary(Entry& entry, int folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    entry.temporary = NameBeside(entry.target, TEMPORARY_PREFIX);
    if (!Save()) return -1;
    int fd = openat(folder, NameIn(entry.temporary), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    const std::optional<FileIdentity> made = platform::IdentityOf(fd);
    if (made) entry.placed.push_back(*made);
    if (made && Save()) return fd;
    const int saved = errno;
    close(fd);
    unlinkat(folder, NameIn(entry.temporary), 0);
    errno = saved;
    return -1;
  }
  return -1;
}

// A link can be made only where no name is: one taken meanwhile is left to whoever has it, and
// another name is recorded before the next try.
bool InstallJournal::LinkBackup(Entry& entry, int folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) {
      entry.backup = NameBeside(entry.target, BACKUP_PREFIX);
      if (!Save()) return false;
    }
    if (linkat(folder, NameIn(entry.target), folder, NameIn(entry.backup), 0) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// A replaced file keeps its owner (a run by root over another user's installation gives it
// nothing of root's) and its mode, and is always readable and writable by its owner. One that
// its owner could not read (someone set it to 000) was of no use to anybody: it comes back with
// at least the mode of a new file of its kind. A new file has the mode an installation gives it:
// executable only when it is a program.
bool InstallJournal::KeepOwnerAndMode(int fd, const struct stat* old, bool program) {
  const mode_t installed = program ? 0755 : 0644;
  if (!old) return fchmod(fd, installed) == 0;
  // Refused unless the process may give the file away; then the run's user keeps it. The change
  // of owner comes first, since it clears the set-id bits.
  if (old->st_uid != geteuid() || old->st_gid != getegid()) {
    [[maybe_unused]] const int given = fchown(fd, old->st_uid, old->st_gid);
  }
  const mode_t kept = (old->st_mode & 07777) | S_IRUSR | S_IWUSR;
  return fchmod(fd, (old->st_mode & S_IRUSR) ? kept : kept | installed) == 0;
}

bool InstallJournal::Replace(const std::string& source, const std::string& target, std::string* error) {
  const int folder = open(FolderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (error) *error = "cannot write beside " + target + ": " + std::strerror(errno);
    return false;
  }
  const bool replaced = Replace(source, folder, target, error);
  close(folder);
  return replaced;
}

bool InstallJournal::Replace(const std::string& source, int folder, const std::string& target, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why + ": " + std::strerror(errno);
    return false;
  };
  if (target.find_first_of("\t\r\n") != std::string::npos || !*NameIn(target)) {
    errno = EINVAL;
    return fail("unusable name " + target);
  }
  // A link in the target's place is refused: the file it names lies wherever the link says.
  struct stat old {};
  bool existed = fstatat(folder, NameIn(target), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(old.st_mode)) {
    if (error) *error = target + " is " + KindOf(old.st_mode) + ", not a file";
    return false;
  }
  // A target this run already replaced keeps the backup of its first version: the undo restores
  // what was there before the run, not an intermediate version.
  size_t index = static_cast<size_t>(
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.target == target; }) -
      entries_.begin());
  bool first = index == entries_.size();
  const std::optional<FileIdentity> oldFile =
      existed ? std::optional(FileIdentity{old.st_dev, old.st_ino}) : std::nullopt;
  // The backup's name is in the journal before it is made, with the identity of the file it
  // keeps: whatever else comes to have that name is never taken for it.
  if (first && existed) entries_.push_back({target, NameBeside(target, BACKUP_PREFIX), "", oldFile, {}});
  else if (first) entries_.push_back({target, "", "", std::nullopt, {}});
  const size_t placedBefore = entries_[index].placed.size();
  // A failure takes this call's trace out of the journal again; a journal that names nothing any
  // more goes.
  auto forget = [&] {
    int saved = errno;
    if (first) {
      entries_.pop_back();
    } else {
      entries_[index].temporary.clear();
      entries_[index].placed.resize(placedBefore);
    }
    if (entries_.empty()) unlink(file_.c_str());
    else Save();
    errno = saved;
  };
  int out = CreateTemporary(entries_[index], folder);
  if (out < 0) {
    forget();
    return fail("cannot write beside " + target);
  }
  const std::string temp = entries_[index].temporary;
  std::string head;
  bool written = CopyInto(source, out, head) && KeepOwnerAndMode(out, existed ? &old : nullptr, IsProgram(head)) &&
                 fsync(out) == 0;
  written = close(out) == 0 && written;
  if (!written) {
    int saved = errno;
    unlinkat(folder, NameIn(temp), 0);
    errno = saved;
    forget();
    return fail("cannot copy " + source);
  }
  // The old file keeps its inode under the backup name: whoever runs or maps it is not disturbed.
  // The new file takes the name only from the file looked at above, or where nothing stands: one
  // that another program put there meanwhile stays.
  bool linked = !first || !existed || LinkBackup(entries_[index], folder);
  const platform::Placed placed =
      linked ? platform::PlaceFileAt(folder, NameIn(temp), folder, NameIn(target), oldFile) : platform::Placed::FAILED;
  if (placed != platform::Placed::PLACED) {
    int saved = errno;
    unlinkat(folder, NameIn(temp), 0);
    if (first && existed && linked) unlinkat(folder, NameIn(entries_[index].backup), 0);
    errno = saved;
    forget();
    if (placed == platform::Placed::TAKEN) {
      if (error) *error = "another file took the place of " + target + " while it was installed";
      return false;
    }
    return fail("cannot install " + target);
  }
  // Written with the next entry or the commit: a journal that still names the renamed temporary
  // file recovers the same way (its removal finds nothing).
  entries_[index].temporary.clear();
  return true;
}

void InstallJournal::Rollback(std::vector<std::string>* left) {
  Undo(entries_, left);
  entries_.clear();
  unlink(file_.c_str());
}

// The mark replaces the journal whole before any backup goes: a kill at any moment leaves either
// a journal that restores every target or one that keeps every new file.
bool InstallJournal::Commit() {
  if (!entries_.empty() && !Save(true)) return false;
  Finish(entries_, nullptr);
  entries_.clear();
  unlink(file_.c_str());
  return true;
}

}  // namespace updatra
