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
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/HeldFolder.h"
#include "service/PlacedOutputs.h"
#include "service/PlacementRecords.h"
#include "testing/Files.h"
#include "testing/RenameFlagsRefused.h"
#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
using Stage = platform::PlacementStep::Stage;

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

// What stderr gets while body runs.
std::string LogOf(const std::function<void()>& body) {
  fflush(stderr);
  const int saved = dup(2);
  FILE* log = tmpfile();
  dup2(fileno(log), 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(log);
  char block[512];
  for (size_t got; (got = fread(block, 1, sizeof block, log)) > 0;) text.append(block, got);
  fclose(log);
  return text;
}

// The note's fields, in order, and the note made of them again.
std::vector<std::pair<std::string, std::string>> Fields(const std::string& note) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t from = 0;
  for (size_t nul; (nul = note.find('\0', from)) != std::string::npos; from = nul + 1) {
    const std::string field = note.substr(from, nul - from);
    fields.emplace_back(field.substr(0, field.find('=')), field.substr(field.find('=') + 1));
  }
  return fields;
}
std::string WithField(const std::string& note, const std::string& key, const std::string& value) {
  std::string text;
  for (auto [k, v] : Fields(note)) text += k + "=" + (k == key ? value : v) + '\0';
  return text;
}
std::string Field(const std::string& note, const std::string& key) {
  for (const auto& [k, v] : Fields(note))
    if (k == key) return v;
  return {};
}

// This process's start, as /proc tells it.
std::string OwnStart() {
  const std::string stat = ReadFile("/proc/self/stat");
  std::string rest = stat.substr(stat.rfind(')') + 2);
  for (int field = 3; field < 22; ++field) rest = rest.substr(rest.find(' ') + 1);
  return rest.substr(0, rest.find(' '));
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

// A service killed while a call places its output leaves a note, which the next service to start
// settles: an unanswered call's output goes and the file it replaced, kept aside, takes its name
// again; an answered call's output stays and the file it replaced goes; an output killed before
// it took the name goes, also one killed right after it was linked in under its temporary name.
// So also in a folder without exchanges (FUSE), where the file replaced goes to a name of its own
// first, and for a service killed but not yet reaped (a zombie). A file the person saved at the
// name after the kill, with the inode number the output freed, is left as it is, and so is the
// file it replaced, under the name the log says. The notes of a service still running stay as
// they are; those of another process under its number are settled. A note whose folder is not
// found stays, said once, until the folder is back.
TEST(PlacedOutputsTest, ANoteLeftByAKilledServiceIsSettledByTheNext) {
  TempDir dir;
  enum class Killed { LINKED, BEFORE_THE_NAME, ASIDE, UNANSWERED, ANSWERED };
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
  } rows[] = {
      {"killed before the output took the name", true, Killed::BEFORE_THE_NAME, "della persona", {}},
      {"killed once the output was linked in, before its note said so", true, Killed::LINKED, "della persona", {}},
      {"killed before the answer", true, Killed::UNANSWERED, "della persona", {}},
      {"killed before the answer, on a free name", false, Killed::UNANSWERED, nullptr, {}},
      {"killed after the answer", true, Killed::ANSWERED, "firmato", {}},
      {"killed before the answer, a person's file then with the output's inode number", true, Killed::UNANSWERED,
       "salvato dopo", {"della persona"}, false, true},
      {"killed before the answer on a free name, a person's file then with the output's inode number", false,
       Killed::UNANSWERED, "salvato dopo", {}, false, true},
      {"without exchanges, killed with the file replaced moved aside", true, Killed::ASIDE, "della persona", {}, true},
      {"without exchanges, killed before the answer", true, Killed::UNANSWERED, "della persona", {}, true},
      {"without exchanges, killed after the answer", true, Killed::ANSWERED, "firmato", {}, true},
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
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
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
        output.Observe([&](const platform::PlacementStep& step) {
          // Killed between the link and the note that says so.
          if (row.killed == Killed::LINKED && step.stage == Stage::NAMED) raise(SIGKILL);
          if (note.empty())
            note = records.Placing(step);
          else
            records.Step(note, step);
          if ((row.killed == Killed::BEFORE_THE_NAME && step.stage == Stage::PLACING) ||
              (row.killed == Killed::ASIDE && step.stage == Stage::ASIDE))
            raise(SIGKILL);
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
        WriteFile(left, note);
      }
      // The same note of a service that runs (this process) stays; of another process under its
      // number, it is settled.
      const fs::path running = notes + "/" + std::to_string(getpid()) + "-0-0" + left.extension().string();
      WriteFile(running, WithField(WithField(note, "processo", std::to_string(getpid())), "avvio", OwnStart()));
      const fs::path reused = notes + "/" + std::to_string(getpid()) + "-1-0" + left.extension().string();
      WriteFile(reused, WithField(WithField(note, "processo", std::to_string(getpid())), "avvio",
                                  std::to_string(std::stoull(OwnStart()) + 1)));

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
      // Where the earlier file stays, said.
      if (!row.beside.empty()) {
        EXPECT_NE(log.find("resta come " + folder + "/contratto.bin.p7m.tmp"), std::string::npos) << log;
      }
      EXPECT_EQ(NotesLeft(), std::set<std::string>{running.string()});
      fs::remove(running);
    };
    if (!row.flagsRefused) {
      body();
      continue;
    }
    const std::string refused = lumadex::testsupport::RunWithoutRenameFlags(body);
    if (!refused.empty()) std::cout << "[ skipped ] " << row.what << ": " << refused << std::endl;
  }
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
    output.Observe([&](const platform::PlacementStep& step) {
      if (note.empty())
        note = records.Placing(step);
      else
        records.Step(note, step);
    });
    if (write(output.Descriptor(), "firmato", 7) != 7) _exit(2);
    output.Commit();
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(service, &status, 0), service);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The log-out wipes the runtime folder.
  fs::remove_all(runtime);
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), {}), 1);
  wrapperservice::PlacementRecords(wrapperservice::PlacementRecords::DefaultFolder()).SettleLeftOvers();
  EXPECT_EQ(ReadFile(target), "della persona");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 3);  // casa, stato, the document
  EXPECT_EQ(std::distance(fs::directory_iterator(notes), {}), 0);
  for (const auto& [name, value] : before)
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
}

}  // namespace
