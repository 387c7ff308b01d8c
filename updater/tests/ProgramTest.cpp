// The program as the library starts it, where no desktop runs: a copy of Updatra in a folder of
// its own, since it writes its status file, log and lock beside itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/peers/PeerProcess.h"
#include "updater/FileDigest.h"
#include "updater/InstanceLock.h"
#include "updater/SignedList.h"
#include "updater/StatusLog.h"
#include "updater/UpdateList.h"
#include "updater/tests/NamesUnder.h"

extern char** environ;

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int exitCode = -1;
  std::string errors;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(LUMADEX_STAGE_DIR "/Updatra", dir / "Updatra");
  }

  // Starts the copy without a display, with settings of its own; its standard error is kept.
  pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool display = entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                     entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("LUMADEX_REGISTRY_ROOT=", 0) == 0;
      if (!display) environment.push_back(entry);
    }
    environment.push_back("LUMADEX_REGISTRY_ROOT=" + user / "reg");
    std::vector<std::string> argv = {dir / "Updatra"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string errors = user / "stderr";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  Outcome Start(const std::vector<std::string>& arguments) {
    pid_t pid = Spawn(arguments);
    Outcome run;
    if (pid < 0) return run;
    if (!lumadex::testsupport::WaitForExit(pid, std::chrono::seconds(60))) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = ReadFile(user / "stderr");
    return run;
  }

  TempDir dir;
  TempDir user;
};

TEST_F(ProgramTest, WithoutADisplayTheBoxGoesToStandardError) {
  Outcome run = Start({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("Updatra: File not found\n"), std::string::npos) << run.errors;
  EXPECT_EQ(ReadFile(dir / "live.server"), "END Error on updating...\r\n");

  run = Start({"UpdIni.pst"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.errors.find("Updatra: Invalid Arguments\n"), std::string::npos) << run.errors;
}

TEST_F(ProgramTest, AClientRunGoesOnOffscreenAndEndsTheProcess) {
  WriteFile(dir / "UpdIni.pst",
            "<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><CALLER>KDL</CALLER><LOCATION>https://upd.example</LOCATION>"
            "<NAME>Lumadex</NAME><LANGUAGE>2</LANGUAGE><REGPATH>Vantorel\\KDL</REGPATH><PATH>" + dir.path + "</PATH>");
  Outcome run = Start({"<INITFILE>UpdIni.pst</INITFILE>"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // The steps go to the log: nothing is printed but an error box's text.
  EXPECT_EQ(run.errors, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "UpdIni.pst"));
  EXPECT_EQ(ReadFile(dir / "live.server"), "END \r\n");
  std::string log = ReadFile(dir / "updlog.txt");
  EXPECT_EQ(log.rfind("Starting at ", 0), 0u);
  EXPECT_NE(log.find("\r\nContacting Host: https://upd.example\r\n"), std::string::npos);
  EXPECT_NE(log.find("\r\nOperation Aborted\r\n"), std::string::npos);
}

TEST_F(ProgramTest, ASecondInstanceEndsAtOnceAndLeavesTheInitFile) {
  updatra::InstanceLock first;
  ASSERT_EQ(first.Take(dir.path), updatra::InstanceLock::TAKEN);
  WriteFile(dir / "UpdIni.pst", "<SHELL>SERVER</SHELL>");
  Outcome run = Start({"<INITFILE>UpdIni.pst</INITFILE>"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "UpdIni.pst"), "<SHELL>SERVER</SHELL>");
  EXPECT_FALSE(std::filesystem::exists(dir / "live.server"));
}

// Waits for a file whose name starts with prefix to be created in folder; false at the time-out.
bool AwaitCreation(int inotify, const std::string& prefix, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{inotify, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(inotify, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      if (event->len && std::string(event->name).rfind(prefix, 0) == 0) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// kill -9 while a large file is being copied into the installation, after another file was
// already replaced; the next run, which finds the list withdrawn, puts back every original and
// leaves nothing of the dead run behind.
TEST_F(ProgramTest, KilledDuringItsCopyTheNextRunRestoresTheOriginalsAndLeavesNothingOfItsOwn) {
  TempDir server;
  fs::copy_file(SharedTestPki().CertPem("ca"), dir / updatra::TRUST_FILE);
  WriteFile(dir / "a.dat", "original a");
  fs::create_directories(dir / "data");
  WriteFile(dir / "data/big.bin", "original big");
  std::set<std::string> before = NamesUnder(dir.path);

  updatra::updMaincls list;
  list.ApplicationName = list.ApplicationTitle = "Lumadex";
  list.CurrentServicePack = 3;
  list.UPDFileName = "app.upd";
  list.ZipExtension = "zip";
  auto offer = [&](const std::string& key, const std::string& name, const std::string& folder, const std::string& content) {
    WriteFile(server / name, content);
    updatra::updFilecls* record = list.DefaultFiles().Add(key, name);
    record->FileType = 1;
    record->LastRelease = 3;
    record->PositionFinal = folder;
    record->PositionLocal = server / name;
    ASSERT_TRUE(updatra::FileSha256(server / name, &record->Sha256));
    record->Size = content.size();
  };
  offer("A", "a.dat", "@APP@", "new a");
  offer("Big", "big.bin", "@APP@/data", std::string(size_t(64) << 20, 'n'));
  WriteFile(server / "app.upd", list.UPDText());
  std::string error;
  ASSERT_TRUE(updatra::PublishList(server / "app.upd", SharedTestPki().CertPem("codesign"),
                                   SharedTestPki().KeyPem("codesign"), &error)) << error;
  std::string init = "<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><CALLER></CALLER><LOCATION>" + server.path +
                     "</LOCATION><NAME>Lumadex</NAME><LANGUAGE>2</LANGUAGE><REGPATH>Vantorel\\KDL</REGPATH><PATH>" +
                     dir.path + "</PATH>";
  WriteFile(dir / "UpdIni.pst", init);

  int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, (dir / "data").c_str(), IN_CREATE), 0);
  pid_t pid = Spawn({"<INITFILE>UpdIni.pst</INITFILE>"});
  ASSERT_GT(pid, 0);
  bool copying = AwaitCreation(inotify, ".install-", std::chrono::seconds(60 * lumadex::testsupport::TimeScale()));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(inotify);
  ASSERT_TRUE(copying) << ReadFile(dir / updatra::LOG_FILE);
  // The kill came while the copy was under way: the original is still in place.
  ASSERT_EQ(ReadFile(dir / "data/big.bin"), "original big");
  ASSERT_EQ(ReadFile(dir / "a.dat"), "new a");

  fs::remove(server / "app.upd");
  WriteFile(dir / "UpdIni.pst", init);
  Outcome again = Start({"<INITFILE>UpdIni.pst</INITFILE>"});
  EXPECT_EQ(again.exitCode, 0) << again.errors;
  EXPECT_NE(ReadFile(dir / updatra::LOG_FILE).find("Restored the files of an interrupted update"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "a.dat"), "original a");
  EXPECT_EQ(ReadFile(dir / "data/big.bin"), "original big");
  // Only the program's records of the run are new.
  std::set<std::string> records = {updatra::LOG_FILE, updatra::STATUS_FILE, updatra::LOCK_FILE};
  for (const std::string& name : NamesUnder(dir.path))
    EXPECT_TRUE(before.count(name) || records.count(name)) << name;
}

}  // namespace
