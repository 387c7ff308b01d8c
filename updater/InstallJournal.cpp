#include "updater/InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

bool HasFormOf(const std::string& path, std::string_view prefix) {
  size_t slash = path.rfind('/');
  return slash != std::string::npos && path.size() == slash + prefix.size() + RANDOM_LETTERS &&
         path.compare(slash, prefix.size(), prefix) == 0;
}

// The recovery removes only names of the form it gives its temporary files.
bool IsTemporaryName(const std::string& path) { return HasFormOf(path, TEMPORARY_PREFIX); }

std::string IdentityText(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Whether the backup recorded for an entry is the file the run put there: the old target, by
// its identity. A line of an earlier program's journal has none, and names its backup by the
// fixed suffix alone.
bool IsOwnBackup(const std::string& backup, const std::string& target, const std::string& identity) {
  if (backup.empty()) return false;
  if (identity.empty()) return backup == target + LEGACY_BACKUP_SUFFIX;
  struct stat info {};
  return HasFormOf(backup, BACKUP_PREFIX) && lstat(backup.c_str(), &info) == 0 && IdentityText(info) == identity;
}

// A kill while the journal is rewritten leaves the rewrite's temporary file beside it.
void RemoveJournalRewrites(const std::string& journal) {
  const std::string name = std::filesystem::path(journal).filename();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FolderOf(journal), error))
    if (platform::IsAtomicWriteTemporary(name, entry.path().filename().string())) unlink(entry.path().c_str());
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
    fields.resize(4);
    entries.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return entries;
}

void InstallJournal::Undo(const std::vector<Entry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (IsTemporaryName(it->temporary)) unlink(it->temporary.c_str());
    if (it->backup.empty()) {
      unlink(it->target.c_str());
    } else if (IsOwnBackup(it->backup, it->target, it->identity) &&
               std::rename(it->backup.c_str(), it->target.c_str()) == 0) {
      // Killed between the backup's link and the rename, the run left the old file under both
      // names, and a rename between two names of one file does nothing.
      unlink(it->backup.c_str());
    }
  }
}

void InstallJournal::Finish(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (IsTemporaryName(e.temporary)) unlink(e.temporary.c_str());
    if (IsOwnBackup(e.backup, e.target, e.identity)) unlink(e.backup.c_str());
  }
}

bool InstallJournal::RecoverAtStart() {
  RemoveJournalRewrites(file_);
  // Only a journal this program can have written is read and removed: anything else of its name
  // (a link, a FIFO) is neither followed nor waited for here.
  if (!platform::IsRegularFile(file_.c_str(), platform::OutsideLinks::REFUSE)) return true;
  bool complete = false;
  std::vector<Entry> entries = Load(file_, &complete);
  if (complete) Finish(entries);
  else Undo(entries);
  unlink(file_.c_str());
  return complete;
}

bool InstallJournal::Save(bool complete) const {
  std::string text;
  for (const Entry& e : entries_) {
    text += e.target + "\t" + e.backup + "\t" + e.temporary;
    if (!e.identity.empty()) text += "\t" + e.identity;
    text += "\n";
  }
  if (complete) text += std::string(COMPLETE_MARK) + "\n";
  return platform::WriteFileAtomically(file_, text);
}

// The name is in the journal before the file exists, so that a crash at any moment leaves no
// file of the run that the recovery does not know of.
int InstallJournal::CreateTemporary(Entry& entry) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    entry.temporary = NameBeside(entry.target, TEMPORARY_PREFIX);
    if (!Save()) return -1;
    int fd = open(entry.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A link can be made only where no name is: one taken meanwhile is left to whoever has it, and
// another name is recorded before the next try.
bool InstallJournal::LinkBackup(Entry& entry) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) {
      entry.backup = NameBeside(entry.target, BACKUP_PREFIX);
      if (!Save()) return false;
    }
    if (link(entry.target.c_str(), entry.backup.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// A replaced file keeps its owner (a run by root over another user's installation gives it
// nothing of root's) and its mode, and is always readable and writable by its owner: a file
// someone set to 000 is put back usable, with its executable bits. A new file has the mode an
// installation gives it: executable only when it is a program.
bool InstallJournal::KeepOwnerAndMode(int fd, const struct stat* old, bool program) {
  if (!old) return fchmod(fd, program ? 0755 : 0644) == 0;
  // Refused unless the process may give the file away; then the run's user keeps it. The change
  // of owner comes first, since it clears the set-id bits.
  if (old->st_uid != geteuid() || old->st_gid != getegid()) {
    [[maybe_unused]] const int given = fchown(fd, old->st_uid, old->st_gid);
  }
  return fchmod(fd, (old->st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
}

bool InstallJournal::Replace(const std::string& source, const std::string& target, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why + ": " + std::strerror(errno);
    return false;
  };
  if (target.find_first_of("\t\r\n") != std::string::npos) {
    errno = EINVAL;
    return fail("unusable name " + target);
  }
  // A link in the target's place is refused: the file it names lies wherever the link says.
  struct stat old {};
  bool existed = lstat(target.c_str(), &old) == 0;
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
  // The backup's name is in the journal before it is made, with the identity of the file it
  // keeps: whatever else comes to have that name is never taken for it.
  if (first && existed) entries_.push_back({target, NameBeside(target, BACKUP_PREFIX), "", IdentityText(old)});
  else if (first) entries_.push_back({target, "", "", ""});
  // A failure takes this call's trace out of the journal again.
  auto forget = [&] {
    int saved = errno;
    if (first) entries_.pop_back();
    else entries_[index].temporary.clear();
    Save();
    errno = saved;
  };
  int out = CreateTemporary(entries_[index]);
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
    unlink(temp.c_str());
    errno = saved;
    forget();
    return fail("cannot copy " + source);
  }
  // The old file keeps its inode under the backup name: whoever runs or maps it is not disturbed.
  bool linked = !first || !existed || LinkBackup(entries_[index]);
  if (!linked || std::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    if (first && existed && linked) unlink(entries_[index].backup.c_str());
    errno = saved;
    forget();
    return fail("cannot install " + target);
  }
  // Written with the next entry or the commit: a journal that still names the renamed temporary
  // file recovers the same way (its removal finds nothing).
  entries_[index].temporary.clear();
  return true;
}

void InstallJournal::Rollback() {
  Undo(entries_);
  entries_.clear();
  unlink(file_.c_str());
}

// The mark replaces the journal whole before any backup goes: a kill at any moment leaves either
// a journal that restores every target or one that keeps every new file.
bool InstallJournal::Commit() {
  if (!entries_.empty() && !Save(true)) return false;
  Finish(entries_);
  entries_.clear();
  unlink(file_.c_str());
  return true;
}

}  // namespace updatra
