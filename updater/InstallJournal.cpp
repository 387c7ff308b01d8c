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
#include "updater/TextFile.h"

namespace updatra {
namespace {

constexpr const char* BACKUP_SUFFIX = ".updold";
// The last line of the journal of a run that is installed for good: once it is there, a recovery
// keeps the new files. It holds no tab, so no reader, this one or an older one, takes it for an
// entry.
constexpr std::string_view COMPLETE_MARK = "complete";
constexpr std::string_view TEMPORARY_PREFIX = "/.install-";
constexpr size_t TEMPORARY_RANDOM = 6;

std::string TemporaryBeside(const std::string& target) {
  static constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = FolderOf(target) + std::string(TEMPORARY_PREFIX);
  for (size_t i = 0; i < TEMPORARY_RANDOM; ++i) name += LETTERS[random() % LETTERS.size()];
  return name;
}

// The recovery removes only names of the form it gives its temporary files.
bool IsTemporaryName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash != std::string::npos && path.size() == slash + TEMPORARY_PREFIX.size() + TEMPORARY_RANDOM &&
         path.compare(slash, TEMPORARY_PREFIX.size(), TEMPORARY_PREFIX) == 0;
}

// The recovery removes only the backup name it gives a target.
bool IsBackupOf(const std::string& backup, const std::string& target) {
  return !backup.empty() && backup == target + BACKUP_SUFFIX;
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

bool CopyInto(const std::string& source, int out) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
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
  if (!platform::ReadWholeFile(file, &text)) return entries;
  for (const std::string& line : SplitLines(text)) {
    *complete = line == COMPLETE_MARK;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    size_t second = line.find('\t', tab + 1);
    std::string temporary = second == std::string::npos ? "" : line.substr(second + 1);
    entries.push_back({line.substr(0, tab), line.substr(tab + 1, second - tab - 1), temporary});
  }
  return entries;
}

void InstallJournal::Undo(const std::vector<Entry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (IsTemporaryName(it->temporary)) unlink(it->temporary.c_str());
    if (it->backup.empty()) {
      unlink(it->target.c_str());
    } else if (access(it->backup.c_str(), F_OK) == 0 && std::rename(it->backup.c_str(), it->target.c_str()) == 0) {
      // Killed between the backup's link and the rename, the run left the old file under both
      // names, and a rename between two names of one file does nothing.
      unlink(it->backup.c_str());
    }
  }
}

void InstallJournal::Finish(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (IsTemporaryName(e.temporary)) unlink(e.temporary.c_str());
    if (IsBackupOf(e.backup, e.target)) unlink(e.backup.c_str());
  }
}

bool InstallJournal::RecoverAtStart() {
  RemoveJournalRewrites(file_);
  if (access(file_.c_str(), F_OK) != 0) return true;
  bool complete = false;
  std::vector<Entry> entries = Load(file_, &complete);
  if (complete) Finish(entries);
  else Undo(entries);
  unlink(file_.c_str());
  return complete;
}

bool InstallJournal::Save(bool complete) const {
  std::string text;
  for (const Entry& e : entries_) text += e.target + "\t" + e.backup + "\t" + e.temporary + "\n";
  if (complete) text += std::string(COMPLETE_MARK) + "\n";
  return platform::WriteFileAtomically(file_, text);
}

// The name is in the journal before the file exists, so that a crash at any moment leaves no
// file of the run that the recovery does not know of.
int InstallJournal::CreateTemporary(Entry& entry) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    entry.temporary = TemporaryBeside(entry.target);
    if (!Save()) return -1;
    int fd = open(entry.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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
  if (first) {
    entries_.push_back({target, existed ? target + BACKUP_SUFFIX : "", ""});
    if (existed) unlink(entries_.back().backup.c_str());
  }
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
  const std::string backup = entries_[index].backup;
  bool written = CopyInto(source, out) && fchmod(out, existed ? (old.st_mode & 07777) : 0755) == 0 && fsync(out) == 0;
  written = close(out) == 0 && written;
  if (!written) {
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    forget();
    return fail("cannot copy " + source);
  }
  // The old file keeps its inode under the backup name: whoever runs or maps it is not disturbed.
  bool linked = !first || !existed || link(target.c_str(), backup.c_str()) == 0;
  if (!linked || std::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    if (first && existed && linked) unlink(backup.c_str());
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
