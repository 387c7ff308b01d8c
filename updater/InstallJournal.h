// Installing files so that a run can be undone: each file is written beside its target and
// renamed over it, the old file is kept under a backup name of the run's own (made where no file
// of that name is, so that nothing else is ever replaced or removed), and all three names are
// recorded in a journal before anything changes, with the identities of the old file and of the
// file written. A running program or a library mapped by another process keeps its old file; an
// abort, a failed run or a journal left by a crash restores every target, and the recovery from a
// crash also removes the file that was being written. What the run did not put at a target (a
// person's file placed there since) is never replaced or removed. A run is committed by marking
// its journal complete; a crash after that keeps every new file.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/AtomicOutput.h"

namespace updatra {

inline constexpr const char* JOURNAL_FILE = "updjournal.txt";

class InstallJournal {
 public:
  explicit InstallJournal(std::string journalFile) : file_(std::move(journalFile)) {}

  // Undoes what the journal of an interrupted run records, or finishes the commit of a run that
  // was marked complete; true when nothing had to be restored. left, when given, gets a line for
  // each file left as it is because it is not known to be the run's.
  bool RecoverAtStart(std::vector<std::string>* left = nullptr);
  // Puts a copy of source in place of target. False, with the target as it was, on failure.
  bool Replace(const std::string& source, const std::string& target, std::string* error);
  // The same in the target's folder as it was opened (folder): every file of the run goes there,
  // whatever the target's path leads to meanwhile.
  bool Replace(const std::string& source, int folder, const std::string& target, std::string* error);
  // Restores every target of this run, the last one first, and drops the journal; left as above.
  void Rollback(std::vector<std::string>* left = nullptr);
  // Keeps what this run installed: marks the journal complete, then removes the backups and the
  // journal. False, with nothing changed, when the mark cannot be written.
  bool Commit();
  bool Empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string target;
    std::string backup;     // empty: the target did not exist before
    std::string temporary;  // the file being written for the target; empty once it is in place
    std::optional<platform::FileIdentity> old;  // the old file the backup keeps; none in older journals
    // The files the run wrote for the target (two or more when it replaced it again); none in
    // older journals.
    std::vector<platform::FileIdentity> placed;
  };
  int CreateTemporary(Entry& entry, int folder);
  bool LinkBackup(Entry& entry, int folder);
  static bool KeepOwnerAndMode(int fd, const struct stat* old, bool program);
  bool Save(bool complete = false) const;
  static std::vector<Entry> Load(const std::string& file, bool* complete);
  static void Undo(const std::vector<Entry>& entries, std::vector<std::string>* left);
  // Removes what a committed run no longer needs: backups and temporary files.
  static void Finish(const std::vector<Entry>& entries, std::vector<std::string>* left);

  std::string file_;
  std::vector<Entry> entries_;
};

}  // namespace updatra
