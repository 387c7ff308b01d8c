// What the program does before its window: the lock, the command line, the init file, the
// settings, and the status file and log that record it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDateTime>
#include <QMessageBox>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>

#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "updater/InstallJournal.h"
#include "updater/InstalledPack.h"
#include "updater/Program.h"
#include "updater/SignedList.h"
#include "updater/StartUp.h"

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
using namespace updatra;

namespace {

const char* const INIT_ARGUMENT = "<INITFILE>UpdIni.pst</INITFILE>";
const std::string CLIENT_TAGS =
    "<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><CALLER>KDL</CALLER><LOCATION>https://upd.example/kdl</LOCATION>"
    "<NAME>Lumadex</NAME><LANGUAGE>2</LANGUAGE><REGPATH>Vantorel\\KDL</REGPATH>";

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir / "app";
    std::filesystem::create_directories(app);
    lumadex::testsupport::UseOwnUserFolders(dir / "user");
    context.appPath = app;
    context.errorBox = [this](const std::string& text) { boxes.push_back(text); };
    context.failureLine = [this](const std::string& text) { lines.push_back(text); };
  }
  StartOutcome Start(std::vector<std::string> arguments = {INIT_ARGUMENT}) {
    context.arguments = std::move(arguments);
    return StartUp(context, settings, log, lock);
  }
  void WriteInit(const std::string& text, const std::string& name = "UpdIni.pst") { WriteFile(app + "/" + name, text); }
  std::string Status() { return ReadFile(app + "/live.server"); }
  bool InitExists() { return std::filesystem::exists(app + "/UpdIni.pst"); }

  TempDir dir;
  std::string app;
  StartContext context;
  std::vector<std::string> boxes;
  std::vector<std::string> lines;  // on the error output
  UpdaterSettings settings;
  UpdaterLog log{dir / "app"};
  InstanceLock lock;
};

void Store(const std::string& key, const std::string& value, const std::string& application = SETTINGS_APPLICATION,
           const std::string& section = SERVER_SECTION) {
  ASSERT_TRUE(SaveSetting(application, section, key, value));
}

}  // namespace

TEST_F(StartUpTest, ClientInitFileFillsTheSettingsThenIsDeleted) {
  Store(SERVICE_PACK_KEY, "5", "Vantorel\\KDL", CLIENT_SECTION);
  // As the library writes it: the server's answer, then the installation folder.
  WriteInit("text " + CLIENT_TAGS + " more<PATH>/opt/lumadex/</PATH>\r\n<CALLER>Other</CALLER>");
  ASSERT_EQ(Start(), StartOutcome::ShowWindow);
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(settings.serverMode);
  EXPECT_EQ(settings.updName, "app");
  EXPECT_EQ(settings.caller, "KDL");
  EXPECT_EQ(settings.location, "https://upd.example/kdl");
  EXPECT_EQ(settings.name, "Lumadex");
  EXPECT_EQ(settings.language, 2);
  EXPECT_EQ(settings.path, "/opt/lumadex/");  // as written, trailing slash and all
  EXPECT_EQ(settings.regPath, "Vantorel\\KDL");
  EXPECT_EQ(settings.servicePack, 5);
  EXPECT_EQ(settings.appPath, app);
  EXPECT_FALSE(settings.restartCaller);
  EXPECT_FALSE(InitExists());
  EXPECT_EQ(Status(), "PROC Starting application...\r\n");
}

TEST_F(StartUpTest, TagRulesOfTheInitFile) {
  struct Case {
    const char* what;
    std::string line;
    bool serverMode;
    std::string path;
    int language;
  };
  const Case cases[] = {
      {"an empty file is a mirror", "", true, "", 0},
      {"a mirror reads no other tag", "<SHELL>SERVER</SHELL><PATH>/x</PATH><LANGUAGE>3</LANGUAGE>", true, "", 0},
      {"a closing tag before its opening keeps the value", CLIENT_TAGS + "</PATH>/x<PATH>", false, "APP", 2},
      {"a language that is no number", CLIENT_TAGS + "<PATH>/x</PATH><LANGUAGE>abc</LANGUAGE>", false, "/x", 2},
      {"blanks around the language", "<LANGUAGE> 4 </LANGUAGE>" + CLIENT_TAGS + "<PATH>/x</PATH>", false, "/x", 4},
      {"the language before its opening tag", "</LANGUAGE>" + CLIENT_TAGS + "<PATH>/x</PATH>", false, "/x", 0},
      {"the line ends at a lone CR", CLIENT_TAGS + "<PATH>/x</PATH>\r<SHELL>SERVER</SHELL>", false, "/x", 2},
      // Written by hand: taken from the program's folder, wherever the program was started from.
      {"a relative folder", CLIENT_TAGS + "<PATH>rel/lx</PATH>", false, "APP/rel/lx", 2},
      {"a relative folder with dot steps", CLIENT_TAGS + "<PATH>./lib//lumadex/.</PATH>", false, "APP/lib/lumadex", 2},
      {"the program's folder as a dot", CLIENT_TAGS + "<PATH>.</PATH>", false, "APP", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings = {};
    WriteInit(c.line);
    ASSERT_EQ(Start(), StartOutcome::ShowWindow);
    lock.Release();
    EXPECT_EQ(settings.serverMode, c.serverMode);
    if (!c.serverMode) EXPECT_EQ(settings.path, c.path.starts_with("APP") ? app + c.path.substr(3) : c.path);
    else EXPECT_EQ(settings.path, app);
    EXPECT_EQ(settings.language, c.serverMode ? 0 : c.language);
    EXPECT_FALSE(InitExists());
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(StartUpTest, EarlyFailuresShowTheirBoxWriteTheirStatusAndTouchNothing) {
  WriteFile(dir / "outside.pst", CLIENT_TAGS + "<PATH>/x</PATH>");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::optional<std::string> init;  // none: no init file
    StartOutcome outcome;
  };
  const std::string full = CLIENT_TAGS + "<PATH>/x</PATH>";
  const Case cases[] = {
      {"no tags on the command line", {"UpdIni.pst"}, full, StartOutcome::InvalidArguments},
      {"no closing tag", {"<INITFILE>UpdIni.pst"}, full, StartOutcome::InvalidArguments},
      {"a name that climbs out", {"<INITFILE>../outside.pst</INITFILE>"}, full, StartOutcome::InvalidArguments},
      {"an absolute name", {"<INITFILE>" + dir / "outside.pst" + "</INITFILE>"}, full, StartOutcome::InvalidArguments},
      {"a lower-case shell", {INIT_ARGUMENT}, "<SHELL>client</SHELL>" + full.substr(20), StartOutcome::InvalidArguments},
      {"a shell before its opening tag", {INIT_ARGUMENT}, "</SHELL>CLIENT<SHELL>", StartOutcome::InvalidArguments},
      {"tags on the second line", {INIT_ARGUMENT}, "<SHELL>CLIENT</SHELL>\r\n" + full, StartOutcome::InvalidArguments},
      {"a missing tag", {INIT_ARGUMENT}, CLIENT_TAGS, StartOutcome::InvalidArguments},
      {"a caller that climbs out", {INIT_ARGUMENT}, full + "<CALLER>../../bin/sh</CALLER>", StartOutcome::InvalidArguments},
      // Lines the library never writes: cut at a NUL, in another encoding, or without an end.
      {"a NUL in the line", {INIT_ARGUMENT}, full + std::string("\0<CALLER>x</CALLER>", 19), StartOutcome::InvalidArguments},
      {"a folder in Latin-1", {INIT_ARGUMENT}, "<PATH>/opt/lumad\xe8x</PATH>" + CLIENT_TAGS, StartOutcome::InvalidArguments},
      {"a line that does not end", {INIT_ARGUMENT}, full + std::string(1 << 20, 'x'), StartOutcome::InvalidArguments},
      {"an empty command line", {}, full, StartOutcome::FileNotFound},
      {"a missing init file", {"<INITFILE>other.pst</INITFILE>"}, full, StartOutcome::FileNotFound},
      {"the tags in the wrong order", {"</INITFILE>UpdIni.pst<INITFILE>"}, full, StartOutcome::FileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(app + "/UpdIni.pst");
    boxes.clear();
    if (c.init) WriteInit(c.init->find("<CALLER>../") != std::string::npos
                               ? "<SHELL>CLIENT</SHELL><UPDNAME>a</UPDNAME><CALLER>../../bin/sh</CALLER><LOCATION>l"
                                 "</LOCATION><NAME>n</NAME><LANGUAGE>1</LANGUAGE><PATH>/x</PATH><REGPATH>r</REGPATH>"
                               : *c.init);
    EXPECT_EQ(Start(c.arguments), c.outcome);
    lock.Release();
    bool invalid = c.outcome == StartOutcome::InvalidArguments;
    EXPECT_EQ(boxes, std::vector<std::string>{invalid ? "Invalid Arguments" : "File not found"});
    EXPECT_EQ(Status(), invalid ? "END Error on config file ...\r\n" : "END Error on updating...\r\n");
    EXPECT_EQ(InitExists(), c.init.has_value());
    EXPECT_EQ(ExitCodeOf(c.outcome), invalid ? 2 : 1);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "outside.pst"));
}

TEST_F(StartUpTest, AFolderInPlaceOfTheInitFileIsNotFound) {
  std::filesystem::create_directories(app + "/UpdIni.pst");
  EXPECT_EQ(Start(), StartOutcome::FileNotFound);
  EXPECT_TRUE(std::filesystem::is_directory(app + "/UpdIni.pst"));
}

// Nothing of the first's is touched; whoever started the second learns that it did nothing.
TEST_F(StartUpTest, ASecondInstanceLeavesEverythingToTheFirst) {
  InstanceLock first;
  ASSERT_EQ(first.Take(app), InstanceLock::TAKEN);
  WriteFile(app + "/live.server", "PROC Analyzing Update List\r\n");
  WriteInit(CLIENT_TAGS + "<PATH>/x</PATH>");
  EXPECT_EQ(Start(), StartOutcome::AlreadyRunning);
  EXPECT_EQ(ExitCodeOf(StartOutcome::AlreadyRunning), 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "aggiornamento non eseguito: un altro aggiornamento di questa installazione è in corso"});
  EXPECT_TRUE(InitExists());
  EXPECT_EQ(Status(), "PROC Analyzing Update List\r\n");
  EXPECT_TRUE(boxes.empty());
  first.Release();
  EXPECT_EQ(Start(), StartOutcome::ShowWindow);
  EXPECT_EQ(first.Take(app), InstanceLock::HELD_ELSEWHERE);

  // Where no lock file can be made, nothing else can be written either: the start goes on.
  std::filesystem::create_directories(dir / "locked/Updatra.lock");
  EXPECT_EQ(first.Take(dir / "locked"), InstanceLock::NO_LOCK_FILE);
}

TEST_F(StartUpTest, MirrorSettingsWithTheirDefaultsAndStoredValues) {
  WriteInit("<SHELL>SERVER</SHELL>");
  ASSERT_EQ(Start(), StartOutcome::ShowWindow);
  EXPECT_TRUE(settings.serverMode);
  EXPECT_EQ(settings.checkType, CHECK_MANUALLY);
  EXPECT_EQ(settings.checkInterval, 0);
  EXPECT_EQ(settings.hourCheck, 0);
  EXPECT_EQ(settings.dayCheck, 0);
  EXPECT_EQ(settings.serverFolder, app + "/mirror");
  EXPECT_EQ(settings.name, "");
  EXPECT_EQ(settings.servicePack, 0);

  for (auto [key, value] : {std::pair{"CheckType", "2"}, {"CheckInterval", "30"}, {"HourCheck", "14"}, {"MinuteCheck", " 5 "},
                            {"DayCheck", "3"}, {"UPDLocation", "https://upd.example"}, {"Language", "2"},
                            {"ApplicationName", "Lumadex"}, {"LocalLocation", "/srv/mirror/app.upd"},
                            {"ServerFolder", "/srv/mirror"}, {"UPDName", "app"}, {"Lumadex", "7"}})
    Store(key, value);
  UpdaterSettings read;
  read.serverMode = true;
  read.appPath = app;
  ReadSettings(read);
  EXPECT_EQ(read.checkType, CHECK_WEEKLY);
  EXPECT_EQ(read.checkInterval, 30);
  EXPECT_EQ(read.hourCheck, 14);
  EXPECT_EQ(read.minuteCheck, 5);
  EXPECT_EQ(read.dayCheck, 3);
  EXPECT_EQ(read.location, "https://upd.example");
  EXPECT_EQ(read.language, 2);
  EXPECT_EQ(read.name, "Lumadex");
  EXPECT_EQ(read.localLocation, "/srv/mirror/app.upd");
  EXPECT_EQ(read.serverFolder, "/srv/mirror");
  EXPECT_EQ(read.updName, "app");
  EXPECT_EQ(read.servicePack, 7);
}

// Where nobody sees its window, a mirror without the folder of its list could only wait: it
// says so and ends. With a display its settings page is where that folder is set.
// A start file without the tag pair of its mode (none, in lower-case letters, without its end)
// starts a mirror too.
TEST_F(StartUpTest, AMirrorNobodySeesEndsWithoutTheFolderOfItsList) {
  const std::string clientLine = CLIENT_TAGS + "<PATH>/x</PATH>";
  const std::string mirrorLines[] = {"<SHELL>SERVER</SHELL>", "<shell>CLIENT</shell>" + clientLine.substr(21),
                                     clientLine.substr(21), "<SHELL>SERVER", ""};
  for (const bool headless : {true, false}) {
    for (const std::string& mirrorLine : mirrorLines) {
      SCOPED_TRACE((headless ? "without a display: " : "with a display: ") + mirrorLine);
      context.headless = headless;
      lines.clear();
      WriteInit(mirrorLine);
      const StartOutcome outcome = Start();
      lock.Release();
      if (!headless) {
        EXPECT_EQ(outcome, StartOutcome::ShowWindow);
        continue;
      }
      EXPECT_EQ(outcome, StartOutcome::NoMirrorLocation);
      EXPECT_EQ(ExitCodeOf(outcome), 1);
      EXPECT_EQ(lines, std::vector<std::string>{
                           "aggiornamento non eseguito: il mirror non sa da dove prendere la lista degli aggiornamenti "
                           "(l'impostazione UPDLocation di Software\\Vantorel Software\\Updatra\\Server è vuota)"});
      EXPECT_EQ(Status(), "END Error on config file ...\r\n");
    }
  }
  Store("UPDLocation", "https://upd.example");
  context.headless = true;
  WriteInit("<SHELL>SERVER</SHELL>");
  EXPECT_EQ(Start(), StartOutcome::ShowWindow);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(StartUpTest, BadStoredNumbers) {
  Store("CheckType", "1");
  Store("UPDLocation", "https://upd.example");
  Store("ServerFolder", "/srv/mirror");
  // Out of range: read as the default.
  Store("HourCheck", "24");
  Store("MinuteCheck", "60");
  Store("DayCheck", "8");
  UpdaterSettings s;
  s.serverMode = true;
  s.appPath = app;
  ReadSettings(s);
  EXPECT_EQ(s.checkType, CHECK_DAILY);
  EXPECT_EQ(s.hourCheck, 0);
  EXPECT_EQ(s.minuteCheck, 0);
  EXPECT_EQ(s.dayCheck, 0);
  EXPECT_EQ(s.serverFolder, "/srv/mirror");

  Store("CheckType", "9");
  Store("HourCheck", "x");  // no number: the reading stops here
  UpdaterSettings stopped;
  stopped.serverMode = true;
  stopped.appPath = app;
  ReadSettings(stopped);
  EXPECT_EQ(stopped.checkType, CHECK_MANUALLY);
  EXPECT_EQ(stopped.location, "");
  EXPECT_EQ(stopped.serverFolder, "");

  for (auto [stored, expected] : {std::pair{"12", 12}, {"x", 0}, {"70000", 0}, {" 3 ", 3}}) {
    Store(SERVICE_PACK_KEY, stored, "Vantorel\\KDL", CLIENT_SECTION);
    UpdaterSettings client;
    client.regPath = "Vantorel\\KDL";
    ReadSettings(client);
    EXPECT_EQ(client.servicePack, expected) << stored;
  }
  UpdaterSettings other;
  other.regPath = "Vantorel\\Other";
  ReadSettings(other);
  EXPECT_EQ(other.servicePack, 0);
}

TEST_F(StartUpTest, StatusFileHoldsOneLineAndTheLogStartsAnewAtEachCheck) {
  log.WriteLog("before any log");
  EXPECT_FALSE(std::filesystem::exists(app + "/updlog.txt"));
  log.WriteStatus("PROC Contacting Host: https://upd.example");
  log.WriteStatus("SHUT");
  EXPECT_EQ(Status(), "SHUT\r\n");

  log.OpenLog();
  log.WriteLog("Downloading Update List");
  log.WriteLog("Attesa Spegnimento Applicazione àè");
  std::string text = ReadFile(app + "/updlog.txt");
  EXPECT_TRUE(std::regex_match(text, std::regex("Starting at \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\r\n"
                                                "Downloading Update List\r\nAttesa Spegnimento Applicazione àè\r\n")))
      << text;
  log.OpenLog();
  EXPECT_EQ(ReadFile(app + "/updlog.txt").find("Downloading"), std::string::npos);
  log.CloseLog();
  log.WriteLog("after");
  EXPECT_EQ(ReadFile(app + "/updlog.txt").find("after"), std::string::npos);

  // Files that cannot be written (folders in their place): the work goes on without them.
  TempDir other;
  std::filesystem::create_directories(other / "live.server");
  std::filesystem::create_directories(other / "updlog.txt");
  UpdaterLog blocked(other.path);
  blocked.WriteStatus("END ");
  blocked.OpenLog();
  blocked.WriteLog("lost");
  EXPECT_TRUE(std::filesystem::is_empty(other / "updlog.txt"));
}

TEST_F(StartUpTest, TheBoxesAreCriticalErrorsCaptionedUpdatra) {
  ASSERT_TRUE(dialogdriver::StartGui());
  context.errorBox = ErrorBox(false);
  context.arguments = {"nothing"};
  auto outcome = std::async(std::launch::async, [this] { return StartUp(context, settings, log, lock); });
  auto seen = dialogdriver::AnswerMessageBox(QMessageBox::Ok);
  EXPECT_TRUE(seen.found);
  EXPECT_EQ(seen.caption, "Updatra");
  EXPECT_EQ(seen.text, "Invalid Arguments");
  EXPECT_EQ(outcome.get(), StartOutcome::InvalidArguments);
  EXPECT_EQ(Status(), "END Error on config file ...\r\n");
}

TEST_F(StartUpTest, InitFilesThatAreNoLinesAreRefusedWithoutWaiting) {
  // A FIFO would hold the start until someone writes into it.
  ASSERT_EQ(mkfifo((app + "/UpdIni.pst").c_str(), 0600), 0);
  EXPECT_EQ(Start(), StartOutcome::FileNotFound);
  lock.Release();
  EXPECT_EQ(Status(), "END Error on updating...\r\n");
  std::filesystem::remove(app + "/UpdIni.pst");

  // Nor is a link in its place followed, however sound the file it names: the start would read,
  // and then delete, a file of someone else's choosing.
  WriteFile(dir / "elsewhere.pst", CLIENT_TAGS + "<PATH>/x</PATH>");
  std::filesystem::create_symlink(dir / "elsewhere.pst", app + "/UpdIni.pst");
  EXPECT_EQ(Start(), StartOutcome::FileNotFound);
  lock.Release();
  EXPECT_TRUE(std::filesystem::is_symlink(app + "/UpdIni.pst"));
  EXPECT_EQ(ReadFile(dir / "elsewhere.pst"), CLIENT_TAGS + "<PATH>/x</PATH>");
  std::filesystem::remove(app + "/UpdIni.pst");

  // 100 MB after the tags, none of it a line end.
  WriteInit(CLIENT_TAGS + "<PATH>/x</PATH>");
  std::filesystem::resize_file(app + "/UpdIni.pst", 100 << 20);
  EXPECT_EQ(Start(), StartOutcome::InvalidArguments);
  EXPECT_EQ(Status(), "END Error on config file ...\r\n");
  EXPECT_TRUE(InitExists());
}

// A link in place of a file the program writes, or anything but a regular file in place of its
// journal or its trust anchors, or of the record of the pack of the installation it updates
// (the folder <PATH> names, here another than the program's): the start is refused naming it,
// and nothing is read or written through it (a link not followed, a FIFO not waited for).
TEST_F(StartUpTest, ProgramsFilesThatAreNoRegularFilesRefuseTheStartNamingThem) {
  WriteFile(dir / "outside", "not the program's");
  const std::string installation = dir / "installation";
  std::filesystem::create_directories(installation);
  const auto link = [this](const std::string& at) { std::filesystem::create_symlink(dir / "outside", at); };
  const auto fifo = [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); };
  const auto folder = [](const std::string& at) { std::filesystem::create_directory(at); };
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    bool installations = false;  // in the installation's folder, not the program's
  } rows[] = {
      {LOG_FILE, link},     {STATUS_FILE, link}, {LOCK_FILE, link},  {JOURNAL_FILE, fifo},
      {JOURNAL_FILE, link}, {TRUST_FILE, fifo},  {TRUST_FILE, link}, {TRUST_FILE, folder},
      {INSTALLED_PACK_FILE, fifo, true}, {INSTALLED_PACK_FILE, folder, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string at = (row.installations ? installation : app) + "/" + row.name;
    std::filesystem::remove(app + "/" + STATUS_FILE);
    std::filesystem::remove(at);
    row.make(at);
    const auto kind = std::filesystem::symlink_status(at).type();
    WriteInit(CLIENT_TAGS + "<PATH>" + installation + "</PATH>");
    lines.clear();
    EXPECT_EQ(Start(), StartOutcome::NotARegularFile);
    lock.Release();
    EXPECT_EQ(ExitCodeOf(StartOutcome::NotARegularFile), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"aggiornamento non eseguito: " + at + " non è un file ordinario"});
    EXPECT_EQ(Status(), "END Error on updating...\r\n");
    EXPECT_TRUE(InitExists());
    EXPECT_EQ(ReadFile(dir / "outside"), "not the program's");
    // The status file is written anew in the link's place (WriteStatus replaces a link).
    if (std::string(row.name) != STATUS_FILE) {
      EXPECT_EQ(std::filesystem::symlink_status(at).type(), kind);
    }
    std::filesystem::remove(at);
  }
  // Beside the program, a record of another installation's pack is none of this run's.
  fifo(app + "/" + INSTALLED_PACK_FILE);
  WriteInit(CLIENT_TAGS + "<PATH>" + installation + "</PATH>");
  EXPECT_EQ(Start(), StartOutcome::ShowWindow);
  lock.Release();
  EXPECT_TRUE(boxes.empty());
  // A link that appears later is not followed when the log is opened anew.
  std::filesystem::create_symlink(dir / "outside", app + "/" + LOG_FILE);
  log.OpenLog();
  log.WriteLog("a line");
  log.CloseLog();
  EXPECT_EQ(ReadFile(dir / "outside"), "not the program's");
  EXPECT_TRUE(std::filesystem::is_symlink(app + "/" + LOG_FILE));
}
