#include "updater/InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/AtomicFile.h"
#include "updater/TextFile.h"

namespace updatra {
namespace {

constexpr const char* BACKUP_SUFFIX = ".updold";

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

std::vector<InstallJournal::Entry> InstallJournal::Load(const std::string& file) {
  std::vector<Entry> entries;
  std::string text;
  if (!platform::ReadWholeFile(file, &text)) return entries;
  for (const std::string& line : SplitLines(text)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return entries;
}

void InstallJournal::Undo(const std::vector<Entry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->backup.empty()) {
      unlink(it->target.c_str());
    } else if (access(it->backup.c_str(), F_OK) == 0) {
      std::rename(it->backup.c_str(), it->target.c_str());
    }
  }
}

bool InstallJournal::RecoverAtStart() {
  if (access(file_.c_str(), F_OK) != 0) return true;
  Undo(Load(file_));
  unlink(file_.c_str());
  return false;
}

// The journal line is on disk before the target changes, so a crash at any point leaves enough
// to restore it.
bool InstallJournal::Append(const Entry& entry) {
  entries_.push_back(entry);
  if (Save()) return true;
  entries_.pop_back();
  return false;
}

bool InstallJournal::Save() const {
  std::string text;
  for (const Entry& e : entries_) text += e.target + "\t" + e.backup + "\n";
  return platform::WriteFileAtomically(file_, text);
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
    errno = EISDIR;
    return fail(target + " is not a file");
  }
  std::string temp = FolderOf(target) + "/.install-XXXXXX";
  int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return fail("cannot write beside " + target);
  bool written = CopyInto(source, out) && fchmod(out, existed ? (old.st_mode & 07777) : 0755) == 0 && fsync(out) == 0;
  written = close(out) == 0 && written;
  if (!written) {
    unlink(temp.c_str());
    return fail("cannot copy " + source);
  }
  // A target this run already replaced keeps the backup of its first version: the undo restores
  // what was there before the run, not an intermediate version.
  bool recorded = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.target == target; });
  if (recorded) {
    if (std::rename(temp.c_str(), target.c_str()) == 0) return true;
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return fail("cannot install " + target);
  }
  Entry entry{target, existed ? target + BACKUP_SUFFIX : ""};
  if (existed) unlink(entry.backup.c_str());
  if (!Append(entry)) {
    unlink(temp.c_str());
    return fail("cannot write the journal");
  }
  // The old file keeps its inode under the backup name: whoever runs or maps it is not disturbed.
  if ((existed && link(target.c_str(), entry.backup.c_str()) != 0) || std::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    unlink(temp.c_str());
    if (existed) unlink(entry.backup.c_str());
    entries_.pop_back();
    Save();
    errno = saved;
    return fail("cannot install " + target);
  }
  return true;
}

void InstallJournal::Rollback() {
  Undo(entries_);
  entries_.clear();
  unlink(file_.c_str());
}

void InstallJournal::Commit() {
  for (const Entry& e : entries_)
    if (!e.backup.empty()) unlink(e.backup.c_str());
  entries_.clear();
  unlink(file_.c_str());
}

}  // namespace updatra
