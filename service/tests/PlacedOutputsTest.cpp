// What the service takes back of a call abandoned after its output took its name: the very file
// it placed, and nothing that another program put under that name since, nor a file that took
// its inode number; and what the next service settles of the notes a killed one left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/AtomicOutputHook.h"
#include "platform/HeldFolder.h"
#include "service/PlacedOutputs.h"
#include "service/PlacementRecords.h"
#include "service/tests/NoteFiles.h"
#include "testing/Files.h"
#include "testing/RenameFlagsRefused.h"
#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
using Stage = platform::PlacementStep::Stage;
using servicetest::Field;
using servicetest::LogOf;
using servicetest::OwnStart;
using servicetest::WithField;

std::optional<platform::FileStamp> StampOfPath(const std::string& path) {
  return platform::StampAt(AT_FDCWD, path.c_str());
}

// The output placed at path, as the library tells of it, with nothing kept.
void NotePlaced(wrapperservice::PlacedOutputs& placed, const std::string& path) {
  const fs::path output(path);
  placed.Note(path, {platform::HeldFolder::Open(output.parent_path().c_str()), output.filename(), *StampOfPath(path),
                     std::nullopt});
}

// The person removes the file at path and saves a file of their own there, holding content: with
// the inode number the removal freed where the file system hands it on at once (ext4, which hands
// the lowest free number of the folder's group: the files made meanwhile take the lower ones).
// The stamp of the file saved.
platform::FileStamp SaveWithTheFreedNumber(const std::string& path, const std::string& content) {
  const platform::FileIdentity freed = StampOfPath(path)->identity;
  fs::remove(path);
  std::vector<std::string> fillers;
  std::optional<platform::FileStamp> saved;
  for (int attempt = 0; attempt < 64; ++attempt) {
    WriteFile(path, content);
    saved = StampOfPath(path);
    if (saved->identity == freed) break;
    fillers.push_back(path + ".riempitivo" + std::to_string(attempt));
    fs::rename(path, fillers.back());
    saved.reset();
  }
  for (const std::string& filler : fillers) fs::remove(filler);
  if (!saved) {
    WriteFile(path, content);
    saved = StampOfPath(path);
  }
  return *saved;
}

// The observer of a service that notes each step of a placement in records, as note, answering
// whether it could.
platform::PlacementObserver NotedIn(wrapperservice::PlacementRecords& records, std::string& note) {
  return [&records, &note](const platform::PlacementStep& step) {
    return note.empty() ? !(note = records.Placing(step)).empty() : records.Step(note, step);
  };
}

TEST(PlacedOutputsTest, TakesBackOnlyTheFilesItPlacedThatStillBearTheirNames) {
  TempDir dir;
  const std::string kept = dir / "firmato.p7m", replaced = dir / "sostituito.p7m", moved = dir / "spostato.p7m",
                    link = dir / "collegamento.p7m", saved = dir / "salvato.p7m";
  wrapperservice::PlacedOutputs placed;
  for (const std::string& path : {kept, replaced, moved, link}) {
    WriteFile(path, "firmato dal servizio");
    NotePlaced(placed, path);
  }
  // The file placed at saved, noted as the library tells of it; the person then removes it and
  // saves a file of their own there, which takes its inode number where the file system hands it
  // on (elsewhere the note names the person's file's number, as it would have been).
  WriteFile(saved, "firmato dal servizio");
  platform::FileStamp output = *StampOfPath(saved);
  const platform::FileStamp person = SaveWithTheFreedNumber(saved, "salvato dalla persona");
  output.identity = person.identity;
  placed.Note(saved, {platform::HeldFolder::Open(dir.path.c_str()), "salvato.p7m", output, std::nullopt});
  // Another program's file under one name; the file placed gone elsewhere, and a link to it
  // under the name of another.
  WriteFile(dir / "altro", "di un altro programma");
  fs::rename(dir / "altro", replaced);
  fs::rename(moved, dir / "altrove.p7m");
  fs::rename(link, dir / "tolto.p7m");
  fs::create_symlink(dir / "altrove.p7m", link);

  placed.TakeBack();
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(ReadFile(replaced), "di un altro programma");
  EXPECT_EQ(ReadFile(dir / "altrove.p7m"), "firmato dal servizio");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(saved), "salvato dalla persona");

  // Forgotten once taken back: a new file under a name noted before stays.
  WriteFile(kept, "nuovo");
  placed.TakeBack();
  EXPECT_EQ(ReadFile(kept), "nuovo");
}

// A call's outcome that cannot be noted (a full disk) is not decided: its note stays unanswered,
// and its outputs go back as an abandoned call's do, the file they replaced in their place.
TEST(PlacedOutputsTest, AnOutcomeThatCannotBeNotedLeavesTheOutputsToBeTakenBack) {
  TempDir dir;
  const std::string notes = dir / "note", target = dir / "contratto.bin.p7m";
  fs::create_directories(notes);
  fs::permissions(notes, fs::perms::owner_all);
  WriteFile(target, "della persona");
  wrapperservice::PlacementRecords records(notes);
  wrapperservice::PlacedOutputs placed(&records);
  {
    platform::AtomicOutput output(target);
    output.KeepReplaced();
    output.Observe([&](const platform::PlacementStep& step) { return placed.Placing(1, step); });
    ASSERT_EQ(write(output.Descriptor(), "firmato", 7), 7);
    ASSERT_EQ(output.Commit(), platform::AtomicOutput::Outcome::REPLACED);
    placed.Note(target, *output.Placement());
    output.HandedOver();
  }
  bool decided = true;
  const std::string refused = lumadex::testsupport::RunWithoutRoomForNewNames([&] { decided = placed.Answering(); });
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_FALSE(decided);
  ASSERT_EQ(std::distance(fs::directory_iterator(notes), {}), 1);
  EXPECT_EQ(fs::directory_iterator(notes)->path().extension(), ".attesa");
  placed.TakeBack();
  EXPECT_EQ(ReadFile(target), "della persona");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2);
  EXPECT_TRUE(fs::is_empty(notes));
}

// A service killed while a call places its output leaves a note, which the next service to start
// settles: an unanswered call's output goes and the file it replaced, kept aside, takes its name
// again; an answered call's output stays and the file it replaced goes, said; an output killed
// before it took the name goes, also one killed right after it was linked in under its temporary
// name. So also in a folder without exchanges (FUSE), where the file replaced goes to a name of its
// own first, and for a service killed but not yet reaped (a zombie). A file the person saved at
// the name after the kill, with the inode number the output freed or over the output in place at
// its very size, is left as it is, and so is the file it replaced, under the name the log says;
// the log names a file only where it found that file. A step whose note cannot be written (a full
// disk) is not taken. The notes of a service still running stay as they are, and so do those of
// another machine; those of another process under its number, or of an earlier boot, are settled.
// A note whose folder is not found stays, said once, until the folder is back. A service killed
// while it puts the earlier file back leaves that file under a name its note tells the next one.
TEST(PlacedOutputsTest, ANoteLeftByAKilledServiceIsSettledByTheNext) {
  TempDir dir;
  enum class Killed { LINKED, BEFORE_THE_NAME, EXCHANGE_TRIED, ASIDE, PLACED_UNNOTED, UNANSWERED, ANSWERED };
  const struct {
    const char* what;
    bool earlier;  // a file stands at the name before the call
    Killed killed;
    const char* content;              // at the name afterwards; null for nothing
    std::multiset<std::string> beside;  // what the other files of the folder hold afterwards
    bool flagsRefused = false;          // the folder's file system renames without flags
    bool personSaves = false;           // at the name once the service is killed
    bool unreaped = false;              // the next service starts before the killed one is reaped
    bool folderMoved = false;           // away once the service is killed, and back later
    bool personCopies = false;          // a file of the output's size over it in place, once killed
    bool unborn = false;                // the file system keeps no birth times
    bool otherMachine = false;          // the notes are found as another machine's first
    bool settlerKilled = false;         // the first service to settle is killed at the put-back's
                                        // second rename
    std::optional<Stage> unwritable = std::nullopt;  // no note can be written from that step on (a full disk)
    const char* said = nullptr;         // in the log
    const char* unsaid = nullptr;       // not in the log
  } rows[] = {
      {"killed before the output took the name", true, Killed::BEFORE_THE_NAME, "della persona", {}},
      {"killed once the output was linked in, before its note said so", true, Killed::LINKED, "della persona", {}},
      {"killed before the answer", true, Killed::UNANSWERED, "della persona", {}},
      {"killed before the answer, on a free name", false, Killed::UNANSWERED, nullptr, {}},
      {.what = "killed after the answer",
       .earlier = true,
       .killed = Killed::ANSWERED,
       .content = "firmato",
       .beside = {},
       .said = "tolto il file che c'era prima"},
      {"killed before the answer, a person's file then with the output's inode number", true, Killed::UNANSWERED,
       "salvato dopo", {"della persona"}, false, true},
      {"killed before the answer on a free name, a person's file then with the output's inode number", false,
       Killed::UNANSWERED, "salvato dopo", {}, false, true},
      {"killed once the output took the name, before its note said so", true, Killed::PLACED_UNNOTED, "della persona",
       {}},
      {.what = "killed once the output took the name, before its note said so, the person then saving over it in "
               "place at its size",
       .earlier = true,
       .killed = Killed::PLACED_UNNOTED,
       .content = "copiato",
       .beside = {"della persona"},
       .personCopies = true},
      {.what = "no note can be written from the first step",
       .earlier = true,
       .killed = Killed::UNANSWERED,
       .content = "della persona",
       .beside = {},
       .unwritable = Stage::NAMING},
      {.what = "no note can be written from the step before the name",
       .earlier = true,
       .killed = Killed::UNANSWERED,
       .content = "della persona",
       .beside = {},
       .unwritable = Stage::PLACING},
      {.what = "killed before the answer, the notes another machine's and then an earlier boot's",
       .earlier = true,
       .killed = Killed::UNANSWERED,
       .content = "della persona",
       .beside = {},
       .otherMachine = true},
      {"without exchanges, killed with the file replaced moved aside", true, Killed::ASIDE, "della persona", {}, true},
      {"without exchanges, killed before the answer", true, Killed::UNANSWERED, "della persona", {}, true},
      {"without exchanges, killed after the answer", true, Killed::ANSWERED, "firmato", {}, true},
      {.what = "without exchanges nor birth times, killed once its note said the exchange was tried",
       .earlier = true,
       .killed = Killed::EXCHANGE_TRIED,
       .content = "della persona",
       .beside = {"firmato"},
       .flagsRefused = true,
       .unborn = true,
       .said = "l'uscita non finita",
       .unsaid = "c'era prima"},
      {.what = "without exchanges, killed with the file replaced moved aside, the next service killed as it puts "
               "that file back",
       .earlier = true,
       .killed = Killed::ASIDE,
       .content = "della persona",
       .beside = {},
       .flagsRefused = true,
       .settlerKilled = true,
       .said = "riportato"},
      {"killed before the answer, not yet reaped", true, Killed::UNANSWERED, "della persona", {}, false, false, true},
      {"killed before the answer, its folder moved away and back", true, Killed::UNANSWERED, "della persona", {},
       false, false, false, true},
  };
  const std::string notes = dir / "note";
  fs::create_directories(notes);
  const auto NotesLeft = [&] {
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(notes)) left.insert(entry.path().string());
    return left;
  };
  // Each stamp of a note as a file system without birth times gives it.
  const auto Unborn = [](std::string note) {
    for (const char* key : {"uscita", "sostituito.impronta"}) {
      std::istringstream fields(Field(note, key));
      std::vector<std::string> stamp{std::istream_iterator<std::string>(fields), {}};
      if (stamp.size() > 3) stamp[3] = "-";
      std::string text;
      for (const std::string& field : stamp) text += (text.empty() ? "" : " ") + field;
      note = WithField(note, key, text);
    }
    return note;
  };
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.unwritable) {
      const std::string refused = lumadex::testsupport::RunWithoutRoomForNewNames([] {});
      if (!refused.empty()) {
        std::cout << "[ skipped ] " << row.what << ": " << refused << std::endl;
        continue;
      }
    }
    const std::string folder = dir / std::to_string(run++);
    fs::create_directories(folder);
    const std::string target = folder + "/contratto.bin.p7m";
    if (row.earlier) WriteFile(target, "della persona");
    const auto body = [&] {
      const pid_t service = fork();
      ASSERT_GE(service, 0);
      if (service == 0) {
        wrapperservice::PlacementRecords records(notes);
        platform::AtomicOutput output(target);
        output.KeepReplaced();
        std::string note;
        int placing = 0;
        output.Observe([&](const platform::PlacementStep& step) {
          // Killed between an act and the note that says so.
          if ((row.killed == Killed::LINKED && step.stage == Stage::NAMED) ||
              (row.killed == Killed::PLACED_UNNOTED && step.stage == Stage::PLACED) ||
              (row.killed == Killed::EXCHANGE_TRIED && step.stage == Stage::PLACING && ++placing == 2))
            raise(SIGKILL);
          bool noted = false;
          const auto write = [&] { noted = NotedIn(records, note)(step); };
          if (row.unwritable && step.stage >= *row.unwritable)
            lumadex::testsupport::RunWithoutRoomForNewNames(write);
          else
            write();
          if ((row.killed == Killed::BEFORE_THE_NAME && step.stage == Stage::PLACING) ||
              (row.killed == Killed::ASIDE && step.stage == Stage::ASIDE))
            raise(SIGKILL);
          return noted;
        });
        if (write(output.Descriptor(), "firmato", 7) != 7) _exit(2);
        output.Commit();
        if (row.killed == Killed::ANSWERED) records.Answering(note);
        raise(SIGKILL);
        _exit(3);
      }
      if (row.unreaped) {
        // Ended, not reaped: a zombie.
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, service, &info, WEXITED | WNOWAIT), 0);
      } else {
        int status = 0;
        ASSERT_EQ(waitpid(service, &status, 0), service);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      }
      std::set<fs::path> settled;
      std::set<std::string> stays;
      // No step was taken without its note.
      if (row.unwritable == Stage::NAMING) {
        EXPECT_TRUE(NotesLeft().empty());
      } else {
        ASSERT_EQ(std::distance(fs::directory_iterator(notes), {}), 1);
        const fs::path left = fs::directory_iterator(notes)->path();
        std::string note = ReadFile(left);
        if (row.personSaves) {
          const platform::FileStamp saved = SaveWithTheFreedNumber(target, "salvato dopo");
          // Where the file system handed the number to another file, the note names the person's
          // file's number, as it would have been.
          const std::string output = Field(note, "uscita");
          note = WithField(note, "uscita", std::to_string(saved.identity.device) + " " +
                                               std::to_string(saved.identity.inode) +
                                               output.substr(output.find(' ', output.find(' ') + 1)));
        }
        if (row.personCopies) {
          // A save in place keeps the inode, its birth time and, here, its size; it comes once the
          // clock has moved past the output's last write.
          const auto modified = [](const std::string& path) {
            const platform::FileTime time = StampOfPath(path)->modified.value();
            return std::pair(time.seconds, time.nanoseconds);
          };
          const std::string clock = dir / "orologio";
          for (int attempt = 0; attempt < 1000000; ++attempt) {
            WriteFile(clock, "");
            if (modified(clock) > modified(target)) break;
          }
          std::ofstream(target, std::ios::in | std::ios::out | std::ios::trunc) << "copiato";
        }
        if (row.unborn) note = Unborn(note);
        WriteFile(left, note);
        settled.insert(left);
        // The same note of a service that runs (this process) stays; of another process under its
        // number, it is settled.
        const fs::path running = notes + "/" + std::to_string(getpid()) + "-0-0" + left.extension().string();
        WriteFile(running, WithField(WithField(note, "processo", std::to_string(getpid())), "avvio", OwnStart()));
        stays.insert(running.string());
        const fs::path reused = notes + "/" + std::to_string(getpid()) + "-1-0" + left.extension().string();
        WriteFile(reused, WithField(WithField(note, "processo", std::to_string(getpid())), "avvio",
                                    std::to_string(std::stoull(OwnStart()) + 1)));
        settled.insert(reused);
        if (row.otherMachine) {
          // Another machine's notes stay, and so do the files they name, as the kill left them.
          const std::string machine = Field(note, "macchina");
          for (const fs::path& file : settled) WriteFile(file, WithField(ReadFile(file), "macchina", std::string(32, 'f')));
          const std::set<std::string> before = NotesLeft();
          wrapperservice::PlacementRecords(notes).SettleLeftOvers();
          EXPECT_EQ(NotesLeft(), before);
          EXPECT_EQ(ReadFile(target), "firmato");
          // This machine's, of an earlier boot, are settled.
          for (const fs::path& file : settled)
            WriteFile(file, WithField(WithField(ReadFile(file), "macchina", machine), "accensione", "un'altra"));
        }
        if (row.folderMoved) {
          fs::rename(folder, folder + "-altrove");
          const std::string first = LogOf([&] { wrapperservice::PlacementRecords(notes).SettleLeftOvers(); });
          EXPECT_NE(first.find("non trovata"), std::string::npos) << first;
          EXPECT_EQ(NotesLeft(), (std::set<std::string>{left.string(), running.string(), reused.string()}));
          // Said once.
          const std::string again = LogOf([&] { wrapperservice::PlacementRecords(notes).SettleLeftOvers(); });
          EXPECT_EQ(again.find("non trovata"), std::string::npos) << again;
          EXPECT_EQ(NotesLeft().size(), 3u);
          fs::rename(folder + "-altrove", folder);
        }
        if (row.settlerKilled) {
          const pid_t settler = fork();
          ASSERT_GE(settler, 0);
          if (settler == 0) {
            LumadexSetWriterHook([](const char* name, int point) {
              if (point == LUMADEX_WRITER_ACTS && strcmp(name, "contratto.bin.p7m") == 0) raise(SIGKILL);
            });
            wrapperservice::PlacementRecords(notes).SettleLeftOvers();
            _exit(3);
          }
          int status = 0;
          ASSERT_EQ(waitpid(settler, &status, 0), settler);
          ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
          EXPECT_FALSE(fs::exists(target));
        }
      }
      const std::string log = LogOf([&] { wrapperservice::PlacementRecords(notes).SettleLeftOvers(); });
      if (row.unreaped) {
        int status = 0;
        EXPECT_EQ(waitpid(service, &status, 0), service);
      }
      std::multiset<std::string> beside;
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path() != target) beside.insert(ReadFile(entry.path()));
      EXPECT_EQ(beside, row.beside);
      if (row.content) {
        EXPECT_EQ(ReadFile(target), row.content);
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      }
      // Where a file stays, said.
      if (!row.beside.empty()) {
        EXPECT_NE(log.find("resta come " + folder + "/contratto.bin.p7m.tmp"), std::string::npos) << log;
      }
      if (row.said) {
        EXPECT_NE(log.find(row.said), std::string::npos) << log;
      }
      if (row.unsaid) {
        EXPECT_EQ(log.find(row.unsaid), std::string::npos) << log;
      }
      EXPECT_EQ(NotesLeft(), stays);
      for (const std::string& left : stays) fs::remove(left);
    };
    if (!row.flagsRefused) {
      body();
      continue;
    }
    const std::string refused = lumadex::testsupport::RunWithoutRenameFlags(body);
    if (!refused.empty()) std::cout << "[ skipped ] " << row.what << ": " << refused << std::endl;
  }
}

// A note the service cannot read, as one an earlier version wrote in a form of its own, is acted
// on in no way: every file it names stays where it is, and the note is set aside under a name of
// its own, said once.
TEST(PlacedOutputsTest, ANoteOfAnEarlierFormIsSetAsideAndNothingItNamesIsTouched) {
  TempDir dir;
  const std::string folder = dir / "documenti", notes = dir / "note";
  fs::create_directories(folder);
  fs::create_directories(notes);
  fs::permissions(notes, fs::perms::owner_all);
  const std::string target = folder + "/contratto.bin.p7m", kept = folder + "/contratto.bin.p7m.tmpAbCdEf";
  WriteFile(target, "firmato");
  WriteFile(kept, "della persona");
  const auto stamp = [](const std::string& path) {
    const platform::FileStamp found = *StampOfPath(path);
    const auto time = [](const std::optional<platform::FileTime>& t) {
      return t ? std::to_string(t->seconds) + "." + std::to_string(t->nanoseconds) : std::string("-");
    };
    return std::to_string(found.identity.device) + " " + std::to_string(found.identity.inode) + " " +
           std::to_string(*found.size) + " " + time(found.born) + " " + time(found.changed);
  };
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // An unanswered call's output, placed, and the file it replaced kept aside: what such a note
  // told the service of then to put back.
  const std::pair<std::string, std::string> fields[] = {
      {"processo", std::to_string(getpid())},
      {"avvio", std::to_string(std::stoull(OwnStart()) + 1)},
      {"macchina", ReadFile("/proc/sys/kernel/random/boot_id").substr(0, 36)},
      {"cartella", folder},
      {"cartella.identita", std::to_string(st.st_dev) + " " + std::to_string(st.st_ino)},
      {"nome", "contratto.bin.p7m"},
      {"fase", "4"},
      {"temporaneo", "contratto.bin.p7m.tmpAbCdEf"},
      {"uscita", stamp(target)},
      {"sostituito", "contratto.bin.p7m.tmpAbCdEf"},
      {"sostituito.impronta", stamp(kept)},
      {"detto", "0"},
  };
  std::string note;
  for (const auto& [key, value] : fields) note += key + "=" + value + '\0';
  const std::string file = notes + "/" + std::to_string(getpid()) + "-1-1.attesa";
  WriteFile(file, note);

  const std::string log = LogOf([&] { wrapperservice::PlacementRecords(notes).SettleLeftOvers(); });
  EXPECT_EQ(ReadFile(target), "firmato");
  EXPECT_EQ(ReadFile(kept), "della persona");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 2);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadFile(file + ".illeggibile"), note);
  EXPECT_NE(log.find("non si può interpretare"), std::string::npos) << log;
  EXPECT_NE(log.find(file + ".illeggibile"), std::string::npos) << log;
  const std::string again = LogOf([&] { wrapperservice::PlacementRecords(notes).SettleLeftOvers(); });
  EXPECT_EQ(again, "");
  EXPECT_EQ(ReadFile(target), "firmato");
}

// The notes live in the user's state folder, which a log-out leaves (the runtime folder goes), and
// do so also without a runtime folder: the next service, after a new log-in, settles them.
TEST(PlacedOutputsTest, NotesOutliveTheSessionInTheUsersStateFolder) {
  TempDir dir;
  const char* names[] = {"XDG_STATE_HOME", "HOME", "XDG_RUNTIME_DIR"};
  std::map<std::string, std::optional<std::string>> before;
  for (const char* name : names) before[name] = getenv(name) ? std::optional<std::string>(getenv(name)) : std::nullopt;
  const std::string runtime = dir / "run";
  fs::create_directories(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("HOME", (dir / "casa").c_str(), 1);
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(wrapperservice::PlacementRecords::DefaultFolder(), dir / "casa/.local/state/lumadex/uscite");
  setenv("XDG_STATE_HOME", (dir / "stato").c_str(), 1);
  const std::string notes = wrapperservice::PlacementRecords::DefaultFolder();
  EXPECT_EQ(notes, dir / "stato/lumadex/uscite");
  struct stat st {};
  ASSERT_EQ(lstat(notes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  const std::string target = dir / "contratto.bin.p7m";
  WriteFile(target, "della persona");
  const pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    unsetenv("XDG_RUNTIME_DIR");
    wrapperservice::PlacementRecords records(wrapperservice::PlacementRecords::DefaultFolder());
    platform::AtomicOutput output(target);
    output.KeepReplaced();
    std::string note;
    output.Observe(NotedIn(records, note));
    if (write(output.Descriptor(), "firmato", 7) != 7) _exit(2);
    output.Commit();
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(service, &status, 0), service);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The log-out wipes the runtime folder, and the person opens the folder of notes to others.
  fs::remove_all(runtime);
  ASSERT_EQ(chmod(notes.c_str(), 0755), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), {}), 1);
  EXPECT_EQ(wrapperservice::PlacementRecords::DefaultFolder(), notes);
  const std::string log =
      LogOf([] { wrapperservice::PlacementRecords(wrapperservice::PlacementRecords::DefaultFolder()).SettleLeftOvers(); });
  EXPECT_NE(log.find("resa di nuovo privata"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(target), "della persona");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 3);  // casa, stato, the document
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), {}), 0);
  ASSERT_EQ(lstat(notes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Another user's folder of notes is refused, said, and nothing is placed without its note.
  if (chown(notes.c_str(), 65534, 65534) != 0) {
    std::cout << "[ skipped ] a folder of notes of another user: " << strerror(errno) << std::endl;
  } else {
    EXPECT_EQ(wrapperservice::PlacementRecords::DefaultFolder(), notes);
    wrapperservice::PlacementRecords records(wrapperservice::PlacementRecords::DefaultFolder());
    const std::string refused = LogOf([&] { records.SettleLeftOvers(); });
    EXPECT_NE(refused.find("di un altro utente"), std::string::npos) << refused;
    platform::AtomicOutput output(target);
    output.KeepReplaced();
    std::string note;
    output.Observe(NotedIn(records, note));
    ASSERT_EQ(write(output.Descriptor(), "firmato", 7), 7);
    EXPECT_EQ(output.Commit(), platform::AtomicOutput::Outcome::NOT_STORED);
    EXPECT_EQ(ReadFile(target), "della persona");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(notes), {}), 0);
  }
  for (const auto& [name, value] : before)
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
}

}  // namespace
