// What the service takes back of a call abandoned after its output took its name: the very file
// it placed, and nothing that another program put under that name since.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/HeldFolder.h"
#include "service/PlacedOutputs.h"
#include "service/PlacementRecords.h"
#include "testing/Files.h"
#include "testing/TempDir.h"

namespace {

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;

// The output placed at path, as the library tells of it, with nothing kept.
void NotePlaced(wrapperservice::PlacedOutputs& placed, const std::string& path) {
  const std::filesystem::path output(path);
  placed.Note(path, {platform::HeldFolder::Open(output.parent_path().c_str()), output.filename(),
                     *platform::IdentityOf(path), std::nullopt});
}

TEST(PlacedOutputsTest, TakesBackOnlyTheFilesItPlacedThatStillBearTheirNames) {
  TempDir dir;
  const std::string kept = dir / "firmato.p7m", replaced = dir / "sostituito.p7m", moved = dir / "spostato.p7m",
                    link = dir / "collegamento.p7m";
  wrapperservice::PlacedOutputs placed;
  for (const std::string& path : {kept, replaced, moved, link}) {
    WriteFile(path, "firmato dal servizio");
    NotePlaced(placed, path);
  }
  // Another program's file under one name; the file placed gone elsewhere, and a link to it
  // under the name of another.
  WriteFile(dir / "altro", "di un altro programma");
  std::filesystem::rename(dir / "altro", replaced);
  std::filesystem::rename(moved, dir / "altrove.p7m");
  // Moved aside rather than removed: a file removed may give its inode number to the link made
  // next, which would then be the very file noted.
  std::filesystem::rename(link, dir / "tolto.p7m");
  std::filesystem::create_symlink(dir / "altrove.p7m", link);

  placed.TakeBack();
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(ReadFile(replaced), "di un altro programma");
  EXPECT_EQ(ReadFile(dir / "altrove.p7m"), "firmato dal servizio");
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // Forgotten once taken back: a new file under a name noted before stays.
  WriteFile(kept, "nuovo");
  placed.TakeBack();
  EXPECT_EQ(ReadFile(kept), "nuovo");
}

// A service killed while a call places its output leaves a note, which the next service to start
// settles: an unanswered call's output goes and the file it replaced, kept aside, takes its name
// again; an answered call's output stays and the file it replaced goes; an output killed before
// it took the name goes. The notes of a service still running stay as they are.
TEST(PlacedOutputsTest, ANoteLeftByAKilledServiceIsSettledByTheNext) {
  namespace fs = std::filesystem;
  TempDir dir;
  enum class Killed { BEFORE_THE_NAME, UNANSWERED, ANSWERED };
  const struct {
    const char* what;
    bool earlier;  // a file stands at the name before the call
    Killed killed;
    std::set<std::string> left;  // the names of the folder afterwards
    const char* content;         // at the name
  } rows[] = {
      {"killed before the output took the name", true, Killed::BEFORE_THE_NAME, {"contratto.bin.p7m"}, "della persona"},
      {"killed before the answer", true, Killed::UNANSWERED, {"contratto.bin.p7m"}, "della persona"},
      {"killed before the answer, on a free name", false, Killed::UNANSWERED, {}, nullptr},
      {"killed after the answer", true, Killed::ANSWERED, {"contratto.bin.p7m"}, "firmato"},
  };
  const std::string notes = dir / "note";
  fs::create_directories(notes);
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = dir / std::to_string(run++);
    fs::create_directories(folder);
    const std::string target = folder + "/contratto.bin.p7m";
    if (row.earlier) WriteFile(target, "della persona");
    const pid_t service = fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
      wrapperservice::PlacementRecords records(notes);
      platform::AtomicOutput output(target);
      output.KeepReplaced();
      std::string note;
      if (write(output.Descriptor(), "firmato", 7) != 7) _exit(2);
      output.Commit([&] {
        note = records.Placing(output.Folder(), output.Name(), output.TemporaryName());
        if (row.killed == Killed::BEFORE_THE_NAME) raise(SIGKILL);
        return true;
      });
      if (row.killed == Killed::ANSWERED) records.Answering(note);
      raise(SIGKILL);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(service, &status, 0), service);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(std::distance(fs::directory_iterator(notes), {}), 1);
    // The same note of a service that runs (this process) stays.
    const fs::path left = fs::directory_iterator(notes)->path();
    const fs::path running = notes + "/" + std::to_string(getpid()) + "-0" + left.extension().string();
    const std::string note = ReadFile(left);
    WriteFile(running, std::to_string(getpid()) + note.substr(note.find('\0')));

    wrapperservice::PlacementRecords(notes).SettleLeftOvers();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    EXPECT_EQ(names, row.left);
    if (row.content) {
      EXPECT_EQ(ReadFile(target), row.content);
    }
    std::set<std::string> notesLeft;
    for (const auto& entry : fs::directory_iterator(notes)) notesLeft.insert(entry.path().string());
    EXPECT_EQ(notesLeft, std::set<std::string>{running.string()});
    fs::remove(running);
  }
}

}  // namespace
