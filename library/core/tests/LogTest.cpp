#include <gtest/gtest.h>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "library/core/Log.h"
#include "platform/AtomicFile.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "testing/EffectiveCapability.h"
#include "testing/NamedFilesFolder.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TimeScale.h"

namespace {

using namespace lumadex::testsupport;

std::string Content(const std::string& f) {
  std::string s;
  platform::ReadWholeFile(f, &s);
  return s;
}

TEST(Log, LinesHaveTheExactFormatAndPassTheLevelFilter) {
  TempDir dir;
  std::string f = dir / "VTRSECWRAPPER.LOG";
  ASSERT_TRUE(SetLogOptions(f.c_str(), 3, "VTROSECWRAPPERLIB", 1024000, 0));
  EXPECT_TRUE(WriteLog(1, 20101, "errore %d", 7));
  EXPECT_TRUE(WriteLog(3, 0, "riga\r\nspezzata"));
  EXPECT_TRUE(WriteLog(4, 0, "debug scartato"));
  EXPECT_TRUE(WriteLog(2, 5, "%s", "100% fatto"));
  std::string text = Content(f);
  std::regex line(R"( VTROSECWR-\d{8}-\d{6}-  ERROR-020101:errore 7\r\n)"
                  R"( VTROSECWR-\d{8}-\d{6}-   INFO-000000:riga  spezzata\r\n)"
                  R"( VTROSECWR-\d{8}-\d{6}-WARNING-000005:100% fatto\r\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  // Level 0 writes nothing, not even errors; a path beginning with a blank is refused.
  ASSERT_TRUE(SetLogOptions(" other.log", 0, nullptr, 1024000, 0));
  EXPECT_TRUE(WriteLog(1, 1, "niente"));
  EXPECT_EQ(Content(f), text);
  ASSERT_TRUE(SetLogOptions(nullptr, 1, nullptr, 1024000, 0));
  WriteLog(1, 1, "ancora nel primo file");
  EXPECT_NE(Content(f).find("ancora nel primo file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("other.log"));
}

TEST(Log, RotatesAtTheSizeLimitAndSkipsAnUnopenableFile) {
  TempDir dir;
  std::string f = dir / "VTRSECWRAPPER.LOG";
  ASSERT_TRUE(SetLogOptions(f.c_str(), 4, "M", 200, 0));
  int lines = 0;
  while (std::filesystem::exists(f) || lines == 0) {
    WriteLog(4, lines, "riga numero %d del registro", lines);
    ++lines;
    if (lines > 20) break;
  }
  // The line that reached the limit is the last one of the renamed file.
  std::vector<std::string> rotated;
  for (auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.path().extension() == ".log") rotated.push_back(e.path().string());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(rotated[0]).filename().string(),
                               std::regex(R"(\d{8}-\d{6}\.log)")));
  std::string full = Content(rotated[0]);
  EXPECT_GE(full.size(), 200u);
  EXPECT_NE(full.find("riga numero " + std::to_string(lines - 1) + " del"), std::string::npos);
  WriteLog(4, 0, "nuovo file");
  EXPECT_NE(Content(f).find("nuovo file"), std::string::npos);

  ASSERT_TRUE(SetLogOptions((dir / "no/such/dir.log").c_str(), 4, "M", 200, 0));
  EXPECT_FALSE(WriteLog(1, 0, "perso"));
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

// Each rotation takes a free name, where the file system has a rename that never replaces and
// where it has none (a FUSE view answers EINVAL, as NFS and CIFS do): the log goes on.
TEST(Log, EveryRotationWithinOneSecondKeepsEveryEarlierLog) {
  TempDir dir;
  lumadex::testsupport::NamedFilesFolder fuse(dir / "vista-di", dir / "fuse");
  const struct {
    const char* what;
    std::string folder;
  } rows[] = {{"a local folder", dir / "locale"}, {"a folder without a rename that never replaces", fuse.Path()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.folder == fuse.Path() && !fuse.Error().empty()) {
      std::cout << "[ skipped ] " << row.what << ": " << fuse.Error() << std::endl;
      continue;
    }
    std::filesystem::create_directories(row.folder);
    const std::string f = row.folder + "/VTRSECWRAPPER.LOG";
    // Each line fills the log: each is renamed aside at once, most of them within the same second.
    ASSERT_TRUE(SetLogOptions(f.c_str(), 4, "M", 10, 0));
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(WriteLog(1, 0, "riga %d", i)) << i;
    EXPECT_FALSE(std::filesystem::exists(f));
    std::string lines;
    int rotated = 0;
    for (auto& e : std::filesystem::directory_iterator(row.folder)) {
      EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex(R"(\d{8}-\d{6}(_\d+)?\.log)")))
          << e.path();
      lines += Content(e.path());
      ++rotated;
    }
    EXPECT_EQ(rotated, 6);
    for (int i = 0; i < 6; ++i) EXPECT_NE(lines.find("riga " + std::to_string(i) + "\r\n"), std::string::npos) << i;
  }
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

// Two processes write one log (the service and a person's script share the default one), each
// renaming it aside as it fills: a log that the other already renamed aside is opened again at
// the name. No line is lost or refused, nothing is said, and only full logs are renamed aside.
TEST(Log, TwoProcessesShareOneLogWithoutLosingALine) {
  WithoutDisplay();
  TempDir dir;
  const std::string f = dir / "VTRSECWRAPPER.LOG";
  constexpr long LIMIT = 2000;
  constexpr int LINES = 3000;
  ASSERT_TRUE(SetLogOptions(f.c_str(), 4, "M", LIMIT, 0));
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> writers;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Both begin together, once the test lets them go.
      close(start[1]);
      char go;
      [[maybe_unused]] const ssize_t got = read(start[0], &go, 1);
      bool said = false;
      platform::SetHeadlessMessageSink([&said](const std::string&, const std::string&) { said = true; });
      int refused = 0;
      for (int i = 0; i < LINES; ++i) refused += WriteLog(1, i, "processo %d riga %04d", writer, i) ? 0 : 1;
      _exit((refused ? 1 : 0) | (said ? 2 : 0));
    }
    writers.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a line was refused";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a trouble was said";
  }
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);

  std::map<std::string, int> seen;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) {
    const std::string name = e.path().filename().string();
    const std::string text = Content(e.path());
    if (name != "VTRSECWRAPPER.LOG") {
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}(_\d+)?\.log)"))) << name;
      EXPECT_GE(text.size(), static_cast<size_t>(LIMIT)) << name << " renamed aside before it was full";
    }
    static const std::regex line(R"(processo \d riga \d{4}\r\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      ++seen[it->str()];
  }
  int lost = 0, repeated = 0;
  for (int writer = 0; writer < 2; ++writer)
    for (int i = 0; i < LINES; ++i) {
      char expected[64];
      snprintf(expected, sizeof expected, "processo %d riga %04d\r\n", writer, i);
      const auto found = seen.find(expected);
      lost += found == seen.end() ? 1 : 0;
      repeated += found != seen.end() && found->second > 1 ? 1 : 0;
    }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(repeated, 0);
}

TEST(Log, EveryLineEndsItsLineHoweverLongItsText) {
  TempDir dir;
  std::string f = dir / "lungo.log";
  ASSERT_TRUE(SetLogOptions(f.c_str(), 4, "M", 1024000, 0));
  // 'è' is two bytes: a cut must not leave half of one.
  std::string longText(985, 'x');
  for (int i = 0; i < 20; ++i) longText += "\xC3\xA8";
  for (size_t length : {size_t{950}, size_t{990}, size_t{1000}, longText.size()}) WriteLog(1, 0, "%s", longText.substr(0, length).c_str());
  WriteLog(1, 0, "dopo");
  std::string text = Content(f);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 5u) << text;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size() + 2, 1023u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(static_cast<unsigned char>(line.back()), 0xC3u);
  }
  EXPECT_EQ(lines[4].substr(lines[4].size() - 5), ":dopo");
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

TEST(Log, ACutNeverSplitsACharacterWhereverItFalls) {
  TempDir dir;
  std::string f = dir / "accenti.log";
  ASSERT_TRUE(SetLogOptions(f.c_str(), 4, "M", 1024000, 0));
  // Only two-byte characters: one of the two shifts puts the cut inside one of them.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA8";
  for (const char* shift : {"", "x"}) WriteLog(1, 0, "%s%s", shift, accents.c_str());
  std::string text = Content(f);
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    SCOPED_TRACE(at);
    EXPECT_EQ(static_cast<unsigned char>(text[end - 1]), 0xA8u);
  }
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

TEST(Log, TheFileIsTheUsersAloneNeverALinkAndABareNameLivesWithTheUsersData) {
  // What is said of the link goes to the error output (LogTrouble looks at it).
  WithoutDisplay();
  TempDir dir;
  mode_t old = umask(022);
  std::string f = dir / "registro.log";
  ASSERT_TRUE(SetLogOptions(f.c_str(), 4, "M", 1024000, 0));
  ASSERT_TRUE(WriteLog(1, 0, "prima riga"));
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted where the log goes is not followed.
  std::string target = dir / "altrui.txt";
  std::ofstream(target) << "intatto";
  std::string link = dir / "link.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(SetLogOptions(link.c_str(), 4, "M", 1024000, 0));
  EXPECT_FALSE(WriteLog(1, 0, "nel link"));
  EXPECT_EQ(Content(target), "intatto");

  setenv("XDG_DATA_HOME", (dir / "dati").c_str(), 1);
  ASSERT_TRUE(SetLogOptions("VTRSECWRAPPER.LOG", 4, "M", 1024000, 0));
  EXPECT_TRUE(WriteLog(1, 0, "relativo"));
  EXPECT_NE(Content(dir / "dati/VTRSECWRAPPER.LOG").find("relativo"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("VTRSECWRAPPER.LOG"));
  unsetenv("XDG_DATA_HOME");
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
  umask(old);
}

// A log the library cannot write: the boxes that say so are taken without a display, as a
// script's library says them on its error output.
class LogTrouble : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> boxes;  // caption, text

  void SetUp() override {
    WithoutDisplay();
    platform::SetHeadlessMessageSink(
        [this](const std::string& text, const std::string& caption) { boxes.emplace_back(caption, text); });
  }
  void TearDown() override {
    SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
    platform::SetHeadlessMessageSink(nullptr);
  }

  // WriteLog's answer. A writer kept waiting for a reader of a FIFO is let go after a while by a
  // reader opened here, and the test fails: the log must never wait.
  bool WriteLineNeverWaiting(const std::string& file, const char* text) {
    auto written = std::async(std::launch::async, [text] { return WriteLog(1, 0, "%s", text); });
    if (written.wait_for(Scaled(std::chrono::seconds(30))) != std::future_status::ready) {
      ADD_FAILURE() << "the log waited for a reader of " << file;
      const int reader = open(file.c_str(), O_RDONLY | O_NONBLOCK);
      written.wait();
      if (reader >= 0) close(reader);
    }
    return written.get();
  }
};

// Anything but a regular file named as the log (planted where the log goes, or chosen by
// mistake), or a link of that name, is neither waited for nor written (nor followed), with or
// without a reader on a FIFO; the calls go on without their lines, and a person is told once. A
// regular file named again takes the lines.
TEST_F(LogTrouble, NoRegularFileIsWaitedForOrWrittenAndItIsSaidOnce) {
  const std::string fifo = dir / "coda.log", readFifo = dir / "letta.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
  const std::string socketPath = dir / "presa.log";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string target = dir / "altrui.txt", link = dir / "collegamento.log";
  std::ofstream(target) << "intatto";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string notAFile = " non è un file ordinario", throughALink = " è indicato attraverso un collegamento";
  int fifoReader = -1;
  struct Row {
    const char* what;
    std::string file;
    std::function<void()> before;
    const std::string& says;
  } rows[] = {{"a FIFO nobody reads", fifo, [] {}, notAFile},
              {"a FIFO with a reader", readFifo, [&] { fifoReader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK); },
               notAFile},
              {"a device", "/dev/null", [] {}, notAFile},
              {"a socket", socketPath, [] {}, notAFile},
              {"a link to a regular file", link, [] {}, throughALink}};
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    boxes.clear();
    row.before();
    ASSERT_TRUE(SetLogOptions(row.file.c_str(), 4, "M", 1024000, 0));
    EXPECT_FALSE(WriteLineNeverWaiting(row.file, "prima"));
    EXPECT_FALSE(WriteLineNeverWaiting(row.file, "seconda"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].second.find("Il registro " + row.file + row.says), std::string::npos) << boxes[0].second;
  }
  EXPECT_EQ(Content(target), "intatto");
  // No writer ever had the FIFO open: its end is read at once.
  char got[64];
  EXPECT_EQ(read(fifoReader, got, sizeof got), 0) << "the log wrote into the FIFO";
  close(fifoReader);
  close(listener);

  const std::string regular = dir / "registro.log";
  ASSERT_TRUE(SetLogOptions(regular.c_str(), 4, "M", 1024000, 0));
  EXPECT_TRUE(WriteLog(1, 0, "di nuovo"));
  EXPECT_NE(Content(regular).find("di nuovo"), std::string::npos);
}

// For root every folder is writable: while one lives, the calling thread checks a folder's
// permissions as its owner would.
class NoPermissionOverride {
 public:
  NoPermissionOverride()
      : held_(HoldsCapability(CAP_DAC_OVERRIDE) && SetEffectiveCapability(CAP_DAC_OVERRIDE, false)) {}
  ~NoPermissionOverride() {
    if (held_) SetEffectiveCapability(CAP_DAC_OVERRIDE, true);
  }

 private:
  bool held_;
};

// A log whose folder cannot be written cannot be renamed aside: it keeps the lines up to the one
// that reaches its limit and takes no more (said once), instead of growing without end. Once the
// folder can be written again, the next line renames it aside and starts a new log.
TEST_F(LogTrouble, ALogThatCannotBeRenamedAsideStopsGrowingAtItsLimit) {
  const std::string folder = dir / "registri";
  std::filesystem::create_directories(folder);
  const std::string f = folder + "/VTRSECWRAPPER.LOG";
  ASSERT_TRUE(SetLogOptions(f.c_str(), 4, "M", 300, 0));
  ASSERT_TRUE(WriteLog(1, 0, "la prima riga, scritta con la cartella ancora scrivibile"));
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  int refused = 0;
  {
    NoPermissionOverride asOwner;
    for (int i = 0; i < 40; ++i) refused += WriteLog(1, i, "riga numero %02d del registro pieno", i) ? 0 : 1;
  }
  // The last line kept is the one that reached the limit; every later one was refused.
  const std::string full = Content(f);
  const size_t lastLine = full.rfind("\r\n", full.size() - 3) + 2;
  EXPECT_GE(full.size(), 300u);
  EXPECT_LT(lastLine, 300u);
  const int kept = static_cast<int>(std::count(full.begin(), full.end(), '\n')) - 1;
  EXPECT_EQ(refused, 40 - kept);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].second.find("ha raggiunto il limite di 300 byte"), std::string::npos) << boxes[0].second;

  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_TRUE(WriteLog(1, 0, "dopo"));
  EXPECT_NE(Content(f).find(":dopo\r\n"), std::string::npos);
  int logs = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) logs += e.path().extension() == ".log" ? 1 : 0;
  EXPECT_EQ(logs, 1);
}

// With a display, what the log has to say is a box that nothing waits for: the call that logs
// goes on at once (that of a program without a person at the screen as well), and the box, not
// modal, waits for the person alone. It is said once.
TEST(LogOnScreen, ATroubleShownNeverHoldsTheCall) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TempDir dir;
  const std::string fifo = dir / "coda.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(SetLogOptions(fifo.c_str(), 4, "M", 1024000, 0));
  struct Shown {
    std::string text;
    bool modal;
  };
  // The boxes on show, closed as they are seen. A request of the test's reaches the GUI thread
  // behind what the log handed to it, and also while a box waits there for its answer.
  auto closeBoxes = [] {
    std::vector<Shown> shown;
    EXPECT_TRUE(platform::RunOnGuiThread([&shown] {
      for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) {
          shown.push_back({box->text().toStdString(), box->isModal()});
          box->close();
        }
    }));
    return shown;
  };
  for (const char* line : {"prima", "seconda"}) {
    SCOPED_TRACE(line);
    auto written = std::async(std::launch::async, [line] { return WriteLog(1, 0, "%s", line); });
    EXPECT_EQ(written.wait_for(Scaled(std::chrono::seconds(30))), std::future_status::ready)
        << "the call that logs waits for a box";
    const std::vector<Shown> shown = closeBoxes();
    EXPECT_FALSE(written.get());
    if (line == std::string("prima")) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_NE(shown[0].text.find("Il registro " + fifo + " non è un file ordinario"), std::string::npos)
          << shown[0].text;
      EXPECT_FALSE(shown[0].modal);
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

}  // namespace
