// The installation's journal on its own: what it says when a target cannot be replaced, and
// what the next start makes of the files a killed run left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "platform/AtomicOutputHook.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/TempDir.h"
#include "updater/InstallJournal.h"
#include "updater/tests/NamesUnder.h"

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// A target that is no regular file is refused by its kind, left as it is, and nothing is
// written beside it.
TEST(InstallJournal, TargetThatIsNoFileIsRefusedByItsKind) {
  struct Row {
    const char* what;
    const char* kind;
    std::function<void(const std::string& target, const std::string& elsewhere)> make;
    fs::file_type type;
  };
  const Row rows[] = {
      {"link", "a link", [](const std::string& t, const std::string& e) { fs::create_symlink(e, t); }, fs::file_type::symlink},
      {"dangling link", "a link", [](const std::string& t, const std::string& e) { fs::create_symlink(e + ".none", t); },
       fs::file_type::symlink},
      {"FIFO", "a FIFO", [](const std::string& t, const std::string&) { ASSERT_EQ(mkfifo(t.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"folder", "a folder", [](const std::string& t, const std::string&) { fs::create_directory(t); }, fs::file_type::directory},
  };
  for (const Row& row : rows) {
    TempDir dir;
    fs::create_directories(dir / "inst");
    WriteFile(dir / "new", "new content");
    WriteFile(dir / "elsewhere", "outside the installation");
    std::string target = dir / "inst/target";
    row.make(target, dir / "elsewhere");
    updatra::InstallJournal journal(dir / "journal.txt");
    std::string error;
    EXPECT_FALSE(journal.Replace(dir / "new", target, &error)) << row.what;
    EXPECT_EQ(error, target + " is " + row.kind + ", not a file") << row.what;
    EXPECT_EQ(fs::symlink_status(target).type(), row.type) << row.what;
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "outside the installation") << row.what;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "inst")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"target"}) << row.what;
    EXPECT_TRUE(journal.Empty()) << row.what;
  }
}

// A file's identity as the journal writes it.
std::string IdentityText(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// A file that another program renames onto path, made while what stood there still was: the two
// cannot have one identity.
void PutAPersonsFile(const std::string& path) {
  WriteFile(path + ".person", "a person's file");
  fs::rename(path + ".person", path);
}

// The run's backups in folder: files of its own names, ".updold-" and six letters.
std::vector<std::string> BackupsIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.rfind(".updold-", 0) == 0 && name.size() == 14) names.push_back(entry.path());
  }
  return names;
}

// A run that replaces a.dat and data/big.bin and adds new.dat, in this order, killed at one
// moment: the files it leaves are made here as the run makes them, with real replacements for
// the files it finished.
class KilledRun {
 public:
  KilledRun() {
    fs::create_directories(inst + "/data");
    WriteFile(inst + "/a.dat", "old a");
    WriteFile(inst + "/data/big.bin", "old big");
    WriteFile(inst + "/keep.dat", "not in the run");
    for (const char* name : {"a", "big", "new"}) WriteFile(dir / name, std::string("new ") + name);
  }
  // The first count files of the run are in place.
  void Replaced(size_t count) {
    updatra::InstallJournal run(journal);
    Replaced(count, run);
  }
  void Replaced(size_t count, updatra::InstallJournal& run) {
    const char* sources[] = {"a", "big", "new"};
    const std::string targets[] = {inst + "/a.dat", inst + "/data/big.bin", inst + "/new.dat"};
    std::string error;
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(run.Replace(dir / sources[i], targets[i], &error)) << error;
  }
  // big.bin's line is in the journal and its file is being written under its temporary name.
  void WritingBig(const std::string& written) {
    const std::string temporary = inst + "/data/.install-Kq3x9Z";
    WriteFile(temporary, written);
    AppendToJournal(inst + "/data/big.bin\t" + bigBackup + "\t" + temporary + "\t" + IdentityText(inst + "/data/big.bin") +
                    "\t" + IdentityText(temporary) + "\n");
  }
  void AppendToJournal(const std::string& text) { WriteFile(journal, ReadFile(journal) + text); }
  // Every file is in place and the journal is marked complete.
  void Committed() {
    Replaced(3);
    AppendToJournal("complete\n");
  }

  TempDir dir;
  std::string inst = dir / "inst";
  std::string journal = inst + "/" + updatra::JOURNAL_FILE;
  std::string bigBackup = inst + "/data/.updold-Bk4Zq0";
};

struct KillPoint {
  const char* when;
  std::function<void(KilledRun&)> leave;
  bool installed;  // the next start keeps the new files; else it restores the old ones
};

const KillPoint KILL_POINTS[] = {
    // The temporary file is made, and its identity not yet written.
    {"before the first copy", [](KilledRun& run) {
       WriteFile(run.journal, run.inst + "/a.dat\t" + run.inst + "/.updold-Ab1Cd2\t" + run.inst + "/.install-Ab1Cd2\t" +
                                  IdentityText(run.inst + "/a.dat") + "\n");
       WriteFile(run.inst + "/.install-Ab1Cd2", "");
     }, false},
    {"during a copy", [](KilledRun& run) {
       run.Replaced(1);
       run.WritingBig("new");
     }, false},
    {"between the backup's link and the rename", [](KilledRun& run) {
       run.Replaced(1);
       run.WritingBig("new big");
       ASSERT_EQ(link((run.inst + "/data/big.bin").c_str(), run.bigBackup.c_str()), 0);
     }, false},
    {"after the last copy, before the commit mark", [](KilledRun& run) { run.Replaced(3); }, false},
    {"while the commit mark is written", [](KilledRun& run) {
       run.Replaced(3);
       WriteFile(run.journal + ".tmpZ8y7X6", ReadFile(run.journal) + "complete\n");
     }, false},
    {"after the commit mark, before the backups go", [](KilledRun& run) { run.Committed(); }, true},
    {"after the first backup went", [](KilledRun& run) {
       run.Committed();
       ASSERT_EQ(BackupsIn(run.inst).size(), 1u);
       fs::remove(BackupsIn(run.inst).front());
     }, true},
    {"after the backups went, before the journal", [](KilledRun& run) {
       run.Committed();
       for (const std::string& folder : {run.inst, run.inst + "/data"})
         for (const std::string& backup : BackupsIn(folder)) fs::remove(backup);
     }, true},
};

// Whatever moment the kill came at, the next start leaves either the old installation or the new
// one, whole, and no file of the run.
TEST(InstallJournal, AKilledRunIsWhollyUndoneOrWhollyKeptAndLeavesNothingOfItsOwn) {
  for (const KillPoint& point : KILL_POINTS) {
    KilledRun run;
    point.leave(run);
    std::vector<std::string> left;
    bool nothingRestored = updatra::InstallJournal(run.journal).RecoverAtStart(&left);
    EXPECT_EQ(nothingRestored, point.installed) << point.when;
    EXPECT_TRUE(left.empty()) << point.when << ": " << left.front();
    std::set<std::string> names = {"a.dat", "data", "data/big.bin", "keep.dat"};
    if (point.installed) {
      EXPECT_EQ(ReadFile(run.inst + "/a.dat"), "new a") << point.when;
      EXPECT_EQ(ReadFile(run.inst + "/data/big.bin"), "new big") << point.when;
      EXPECT_EQ(ReadFile(run.inst + "/new.dat"), "new new") << point.when;
      names.insert("new.dat");
    } else {
      EXPECT_EQ(ReadFile(run.inst + "/a.dat"), "old a") << point.when;
      EXPECT_EQ(ReadFile(run.inst + "/data/big.bin"), "old big") << point.when;
    }
    EXPECT_EQ(ReadFile(run.inst + "/keep.dat"), "not in the run") << point.when;
    EXPECT_EQ(NamesUnder(run.inst), names) << point.when;
  }
}

// A commit that cannot write its mark removes nothing: the run can still be undone whole.
TEST(InstallJournal, ACommitThatCannotMarkTheJournalKeepsTheRunUndoable) {
  KilledRun run;
  updatra::InstallJournal journal(run.journal);
  std::string error;
  ASSERT_TRUE(journal.Replace(run.dir / "a", run.inst + "/a.dat", &error)) << error;
  ASSERT_TRUE(journal.Replace(run.dir / "new", run.inst + "/new.dat", &error)) << error;
  // No file can be renamed over a folder that holds one.
  fs::remove(run.journal);
  fs::create_directories(run.journal + "/in-the-way");
  EXPECT_FALSE(journal.Commit());
  ASSERT_EQ(BackupsIn(run.inst).size(), 1u);
  EXPECT_EQ(ReadFile(BackupsIn(run.inst).front()), "old a");
  journal.Rollback();
  EXPECT_EQ(ReadFile(run.inst + "/a.dat"), "old a");
  EXPECT_FALSE(fs::exists(run.inst + "/new.dat"));
  EXPECT_TRUE(BackupsIn(run.inst).empty());
}

// A target replaced twice in one run (two versions in a row) is undone to what it was before the
// run, not to the first version.
TEST(InstallJournal, ATargetReplacedTwiceIsRestoredToItsVersionBeforeTheRun) {
  KilledRun run;
  updatra::InstallJournal journal(run.journal);
  std::string error;
  ASSERT_TRUE(journal.Replace(run.dir / "a", run.inst + "/a.dat", &error)) << error;
  ASSERT_TRUE(journal.Replace(run.dir / "big", run.inst + "/a.dat", &error)) << error;
  EXPECT_EQ(ReadFile(run.inst + "/a.dat"), "new big");
  journal.Rollback();
  EXPECT_EQ(ReadFile(run.inst + "/a.dat"), "old a");
  EXPECT_EQ(NamesUnder(run.inst), (std::set<std::string>{"a.dat", "data", "data/big.bin", "keep.dat"}));
}

// What a run puts in place: whatever the old file's mode, one its owner can read and write, with
// the old file's executable bits and its owner, and with at least a new file's mode where its
// owner could not read the old one; and of the files beside it, it takes, replaces and removes
// none, whether it is kept or undone.
TEST(InstallJournal, AReplacedFileIsItsOwnersAndNothingBesideItIsTaken) {
  struct Row {
    mode_t before;
    mode_t after;
    const char* content = nullptr;  // of the new file; null: text
  };
  const Row rows[] = {{0000, 0644}, {0100, 0744}, {0444, 0644}, {0755, 0755}, {0640, 0640},
                      {0000, 0755, "#!/bin/sh\nexit 0\n"}};
  for (bool commit : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(row.before) + (row.content ? " program" : "") + (commit ? " kept" : " undone"));
      KilledRun run;
      if (row.content) WriteFile(run.dir / "a", row.content);
      // A person's copy under the name backups had in earlier programs.
      WriteFile(run.inst + "/a.dat.updold", "a person's copy");
      ASSERT_EQ(chmod((run.inst + "/a.dat").c_str(), row.before), 0);
      // Run by root over another user's installation, the file stays that user's.
      const bool root = geteuid() == 0;
      if (root) {
        ASSERT_EQ(chown((run.inst + "/a.dat").c_str(), 65534, 65534), 0);
      }
      updatra::InstallJournal journal(run.journal);
      std::string error;
      ASSERT_TRUE(journal.Replace(run.dir / "a", run.inst + "/a.dat", &error)) << error;
      struct stat info {};
      ASSERT_EQ(stat((run.inst + "/a.dat").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, row.after);
      if (root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
      }
      if (commit) ASSERT_TRUE(journal.Commit());
      else journal.Rollback();
      EXPECT_EQ(ReadFile(run.inst + "/a.dat"), commit ? (row.content ? row.content : "new a") : "old a");
      EXPECT_EQ(ReadFile(run.inst + "/a.dat.updold"), "a person's copy");
      EXPECT_EQ(NamesUnder(run.inst),
                (std::set<std::string>{"a.dat", "a.dat.updold", "data", "data/big.bin", "keep.dat"}));
    }
  }
}

// A file put where nothing stood has the mode an installation gives it: executable only when it
// is a program, an ELF object or a script that names its interpreter.
TEST(InstallJournal, ANewFileIsExecutableOnlyWhenItIsAProgram) {
  const struct {
    const char* what;
    std::string content;
    mode_t mode;
  } rows[] = {
      {"text", "Contenuto aggiornato.\n", 0644},
      {"empty", "", 0644},
      {"a comment line", "# nota\n", 0644},
      {"ELF object", std::string("\x7f" "ELF\x02\x01\x01") + std::string(5, '\0'), 0755},
      {"script", "#!/bin/sh\nexit 0\n", 0755},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    fs::create_directories(dir / "inst");
    WriteFile(dir / "new", row.content);
    updatra::InstallJournal journal(dir / "journal.txt");
    std::string error;
    ASSERT_TRUE(journal.Replace(dir / "new", dir / "inst/new.dat", &error)) << error;
    ASSERT_TRUE(journal.Commit());
    struct stat info {};
    ASSERT_EQ(stat((dir / "inst/new.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.mode) << std::oct << info.st_mode;
    EXPECT_EQ(ReadFile(dir / "inst/new.dat"), row.content);
  }
}

// A journal that names as a backup a file the run did not make (a person's, given that name
// after the journal was written) is not taken for it: the recovery neither moves it over the
// target nor removes it.
TEST(InstallJournal, TheRecoveryTakesNoFileForABackupThatIsNotTheRuns) {
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete" : "not complete");
    KilledRun run;
    const std::string identity = IdentityText(run.inst + "/a.dat");
    WriteFile(run.inst + "/.updold-Zx9Yw8", "a person's file");
    WriteFile(run.journal, run.inst + "/a.dat\t" + run.inst + "/.updold-Zx9Yw8\t\t" + identity + "\n" +
                               (complete ? "complete\n" : ""));
    updatra::InstallJournal(run.journal).RecoverAtStart();
    EXPECT_EQ(ReadFile(run.inst + "/a.dat"), "old a");
    EXPECT_EQ(ReadFile(run.inst + "/.updold-Zx9Yw8"), "a person's file");
    EXPECT_FALSE(fs::exists(run.journal));
  }
}

// A file put at a target after the run placed its own (after the kill, or before the running
// program undoes its run) is not the run's: it stays, with the backup of the file it took the place
// of, and the log names it. The other targets are undone.
TEST(InstallJournal, AFilePutAtATargetSinceTheRunPlacedItsOwnStays) {
  for (bool atStart : {true, false}) {
    for (const std::string name : {"new.dat", "a.dat"}) {
      SCOPED_TRACE(name + (atStart ? " at the next start" : " by the running program"));
      KilledRun run;
      const std::string target = run.inst + "/" + name;
      updatra::InstallJournal journal(run.journal);
      run.Replaced(3, journal);
      PutAPersonsFile(target);
      std::vector<std::string> left;
      if (atStart) updatra::InstallJournal(run.journal).RecoverAtStart(&left);
      else journal.Rollback(&left);
      EXPECT_EQ(ReadFile(target), "a person's file");
      EXPECT_EQ(ReadFile(run.inst + "/data/big.bin"), "old big");
      std::set<std::string> names = {"a.dat", "data", "data/big.bin", "keep.dat", name};
      std::string line = "Left " + target + " as it is: not the file the update installed";
      if (name == "a.dat") {
        const std::vector<std::string> backups = BackupsIn(run.inst);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(ReadFile(backups.front()), "old a");
        names.insert(fs::path(backups.front()).filename());
        line += "; its earlier version is kept as " + backups.front();
      } else {
        EXPECT_EQ(ReadFile(run.inst + "/a.dat"), "old a");
      }
      EXPECT_EQ(NamesUnder(run.inst), names);
      EXPECT_EQ(left, std::vector<std::string>{line});
    }
  }
}

// A journal of an earlier program records no identities: what stands at its targets cannot be told
// from a person's file, so every target is left as it is, with its backup, and the log says so.
TEST(InstallJournal, AJournalWithoutIdentitiesLeavesWhatItCannotTellAndSaysSo) {
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete" : "not complete");
    KilledRun run;
    run.Replaced(3);
    // Their backups had the target's name and a fixed suffix, and their lines two names.
    const std::string targets[] = {run.inst + "/a.dat", run.inst + "/data/big.bin"};
    for (const std::string& target : targets) {
      auto backups = BackupsIn(fs::path(target).parent_path());
      ASSERT_EQ(backups.size(), 1u) << target;
      fs::rename(backups.front(), target + ".updold");
    }
    WriteFile(run.journal, targets[0] + "\t" + targets[0] + ".updold\n" + targets[1] + "\t" + targets[1] + ".updold\n" +
                               run.inst + "/new.dat\t\n" + (complete ? "complete\n" : ""));
    std::vector<std::string> left;
    EXPECT_EQ(updatra::InstallJournal(run.journal).RecoverAtStart(&left), complete);
    EXPECT_EQ(ReadFile(targets[0]), "new a");
    EXPECT_EQ(ReadFile(targets[1]), "new big");
    EXPECT_EQ(ReadFile(run.inst + "/new.dat"), "new new");
    EXPECT_EQ(ReadFile(targets[0] + ".updold"), "old a");
    EXPECT_EQ(ReadFile(targets[1] + ".updold"), "old big");
    EXPECT_FALSE(fs::exists(run.journal));
    const std::string unknown = " as it is: the journal does not say which file the update ";
    const std::vector<std::string> expected =
        complete ? std::vector<std::string>{"Left " + targets[0] + ".updold" + unknown + "kept there",
                                            "Left " + targets[1] + ".updold" + unknown + "kept there"}
                 : std::vector<std::string>{
                       "Left " + run.inst + "/new.dat" + unknown + "installed there",
                       "Left " + targets[1] + unknown + "installed there; its earlier version is kept as " + targets[1] + ".updold",
                       "Left " + targets[0] + unknown + "installed there; its earlier version is kept as " + targets[0] + ".updold"};
    EXPECT_EQ(left, expected);
  }
}

// A file that another program puts at a target while the run installs it (after the run looked
// at the target, before its file takes the name) stays: that target's installation fails, naming
// it, and leaves nothing of the run's, not even a journal that names nothing.
TEST(InstallJournal, AFilePutAtATargetDuringItsInstallationStays) {
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  for (const std::string name : {"a.dat", "new.dat"}) {
    SCOPED_TRACE(name);
    KilledRun run;
    const std::string target = run.inst + "/" + name;
    updatra::InstallJournal journal(run.journal);
    // The journal is written in that moment.
    hook.At(LUMADEX_WRITER_OPENS_FOLDER, run.journal, [&] { PutAPersonsFile(target); });
    std::string error;
    EXPECT_FALSE(journal.Replace(run.dir / "a", target, &error));
    EXPECT_EQ(error, "another file took the place of " + target + " while it was installed");
    EXPECT_EQ(ReadFile(target), "a person's file");
    EXPECT_TRUE(journal.Empty());
    EXPECT_EQ(NamesUnder(run.inst), (std::set<std::string>{"a.dat", "data", "data/big.bin", "keep.dat", name}));
  }
}

// A folder on the target's way switched to a link while the run installs the target: the file goes
// into the folder that was opened, or nowhere, and nothing where the link leads is taken.
TEST(InstallJournal, AFolderSwitchedToALinkDuringAnInstallationLeadsItNowhereElse) {
  lumadex::testsupport::WriterHook hook(LumadexSetWriterHook);
  KilledRun run;
  fs::create_directories(run.dir / "elsewhere");
  WriteFile(run.dir / "elsewhere/big.bin", "outside the installation");
  updatra::InstallJournal journal(run.journal);
  // The journal is written while the target is being installed.
  hook.At(LUMADEX_WRITER_OPENS_FOLDER, run.journal, [&] {
    fs::rename(run.inst + "/data", run.inst + "/moved");
    fs::create_directory_symlink(run.dir / "elsewhere", run.inst + "/data");
  });
  std::string error;
  EXPECT_TRUE(journal.Replace(run.dir / "big", run.inst + "/data/big.bin", &error)) << error;
  EXPECT_EQ(ReadFile(run.inst + "/moved/big.bin"), "new big");
  EXPECT_EQ(NamesUnder(run.dir / "elsewhere"), std::set<std::string>{"big.bin"});
  EXPECT_EQ(ReadFile(run.dir / "elsewhere/big.bin"), "outside the installation");
}

}  // namespace
