// The program as the library starts it, where no desktop runs: a copy of Updatra in a folder of
// its own, since it writes its status file, log and lock beside itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/peers/PeerProcess.h"
#include "updater/InstanceLock.h"

extern char** environ;

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;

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

  // Runs the copy without a display, with settings of its own; its standard error is kept.
  Outcome Start(const std::vector<std::string>& arguments) {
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
    Outcome run;
    if (rc != 0) return run;
    if (!lumadex::testsupport::WaitForExit(pid, std::chrono::seconds(60))) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = ReadFile(errors);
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

}  // namespace
