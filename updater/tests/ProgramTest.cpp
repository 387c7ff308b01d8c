// The program as the library starts it, where no desktop runs: a copy of Updatra in a folder of
// its own, since it writes its status file, log and lock beside itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/peers/HttpPeer.h"
#include "testing/peers/PeerProcess.h"
#include "updater/FileDigest.h"
#include "updater/InstanceLock.h"
#include "updater/SignedList.h"
#include "updater/StatusLog.h"
#include "updater/UpdateList.h"
#include "updater/UpdaterSettings.h"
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

// Starts a copy of Updatra in folder without a display, with settings and a runtime folder of its
// own under user (whatever the caller's session has); its standard error goes to errors. runAs:
// the command that starts it as another user, when one is given; from: the folder it is started
// in, when another than its own.
pid_t SpawnUpdatra(const std::string& folder, const std::string& user, const std::string& errors,
                   const std::vector<std::string>& arguments, const std::vector<std::string>& runAs = {},
                   const std::string& from = "") {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool own = entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
               entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("LUMADEX_REGISTRY_ROOT=", 0) == 0 ||
               entry.rfind("XDG_RUNTIME_DIR=", 0) == 0;
    if (!own) environment.push_back(entry);
  }
  environment.push_back("LUMADEX_REGISTRY_ROOT=" + user + "/reg");
  const std::string runtime = user + "/run";
  mkdir(runtime.c_str(), 0700);
  environment.push_back("XDG_RUNTIME_DIR=" + runtime);
  std::vector<std::string> argv = runAs;
  argv.push_back(folder + "/Updatra");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, (from.empty() ? folder : from).c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

Outcome AwaitUpdatra(pid_t pid, const std::string& errors) {
  Outcome run;
  if (pid < 0) return run;
  if (!lumadex::testsupport::WaitForExit(pid, std::chrono::seconds(60 * lumadex::testsupport::TimeScale())))
    kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.errors = ReadFile(errors);
  return run;
}

// The init file of a client run of the installation in folder, its list under location.
std::string ClientInit(const std::string& folder, const std::string& location) {
  return "<SHELL>CLIENT</SHELL><UPDNAME>app</UPDNAME><CALLER></CALLER><LOCATION>" + location +
         "</LOCATION><NAME>Lumadex</NAME><LANGUAGE>2</LANGUAGE><REGPATH>Vantorel\\KDL</REGPATH><PATH>" + folder +
         "</PATH>";
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(LUMADEX_STAGE_DIR "/Updatra", dir / "Updatra");
  }

  pid_t Spawn(const std::vector<std::string>& arguments) {
    return SpawnUpdatra(dir.path, user.path, user / "stderr", arguments);
  }
  Outcome Start(const std::vector<std::string>& arguments) { return AwaitUpdatra(Spawn(arguments), user / "stderr"); }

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

// One installation with one file to update, a list for it in a folder of its own, and what the
// run of the program there must end with.
struct ClientRun {
  const char* what;
  std::function<void(const std::string& server)> spoil;  // after the list was published
  std::string location;  // of the list; empty: the server's folder
  int lastRelease;
  int exitCode;
  const char* errors;  // in standard error; empty: nothing printed
  const char* signer = "codesign";  // kinds of the test PKI
  const char* trusted = "ca";       // the certificate in the installation's trust file
  const char* userServicePack = nullptr;  // the user's setting "ServicePack" before the run
  bool writable = true;  // the installation, for the user who runs it
  // <PATH> as written by hand, relative, and the program started in another folder; none: the
  // installation's absolute path, the program started in its own folder.
  const char* relativePath = nullptr;
};

// Run by root, the program is started as nobody: for root every folder is writable.
constexpr uid_t NOBODY = 65534;
const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The folder and everything in it handed to nobody.
void GiveToNobody(const std::string& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
  ASSERT_EQ(lchown(folder.c_str(), NOBODY, NOBODY), 0);
}

TEST(ProgramRuns, WithoutADisplayARunThatFailsSaysWhyOnStandardErrorAndEndsWith1) {
  lumadex::testsupport::HttpPeer web;
  lumadex::testsupport::HttpPeerOptions tls;
  tls.certFile = SharedTestPki().CertPem("server");
  tls.keyFile = SharedTestPki().KeyPem("server");
  lumadex::testsupport::HttpPeer secureWeb(tls);
  const ClientRun rows[] = {
      {"installed", [](const std::string&) {}, "", 3, 0, ""},
      {"nothing to install", [](const std::string&) {}, "", 0, 0, ""},
      {"list not signed", [](const std::string& server) { fs::remove(server + "/app.upd.p7s"); }, "", 3, 1,
       "Updatra: aggiornamento non eseguito: la lista degli aggiornamenti non è autentica (firma mancante o "
       "alterata, o di un firmatario non fidato) (Analyzing Update List: UPD file not authentic); i passi sono in "},
      {"signer not trusted", [](const std::string&) {}, "", 3, 1,
       "(Analyzing Update List: UPD file not authentic)", "codesign-self"},
      {"installed, trusting the publisher's own certificate", [](const std::string&) {}, "", 3, 0, "", "codesign",
       "codesign"},
      {"installed, trusting the CA below the root that issued the publisher's", [](const std::string&) {}, "", 3, 0, "",
       "codesign-sub", "codesign-ca"},
      {"list altered after it was signed",
       [](const std::string& server) {
         std::string text = ReadFile(server + "/app.upd");
         WriteFile(server + "/app.upd", text.replace(text.find("fixes"), 5, "fixed"));
       },
       "", 3, 1, "(Analyzing Update List: UPD file not authentic)"},
      {"run aborted: the file on the server is not the one listed",
       [](const std::string& server) { WriteFile(server + "/a.dat", "new A"); }, "", 3, 1,
       "un file scaricato non corrisponde alla lista (a.dat: File not authentic)"},
      {"server that cannot be reached", [](const std::string&) {}, "http://127.0.0.1:1/upd", 3, 1,
       "il server degli aggiornamenti rifiuta la connessione (Contacting Host: http://127.0.0.1:1/upd: connection "
       "refused)"},
      // A user and password in the address are used, and shown nowhere.
      {"server that cannot be reached, its address with a user and password", [](const std::string&) {},
       "http://utente:SEGRETO@127.0.0.1:1/upd", 3, 1, "(Contacting Host: http://127.0.0.1:1/upd: connection refused)"},
      // Written a little wrong, the address shows nothing before its last "@": a password with a
      // "/" in it leaves the rest of it in the path; without its scheme or the scheme's colon it
      // is looked for as a file.
      {"server that cannot be reached, a password with a slash in its address", [](const std::string&) {},
       "http://localhost:1/SEGRETO@127.0.0.1:1/upd", 3, 1,
       "(Contacting Host: address not valid (http:...): connection refused)"},
      {"list address without the colon of its scheme", [](const std::string&) {},
       "http//utente:SEGRETO@127.0.0.1:1/upd", 3, 1, "(Contacting Host: address not valid: Host not found)"},
      {"list address without its scheme", [](const std::string&) {}, "//utente:SEGRETO@127.0.0.1:1/upd", 3, 1,
       "(Contacting Host: address not valid: Host not found)"},
      {"server whose certificate is not trusted", [](const std::string&) {}, secureWeb.Url("/upd"), 3, 1,
       "il server degli aggiornamenti presenta un certificato non fidato (Contacting Host: https://127.0.0.1:"},
      {"server that redirects to a local file", [](const std::string&) {},
       web.Url("/redirect/302?to=file:///etc/hostname&x="), 3, 1,
       "il server degli aggiornamenti rimanda a un indirizzo non ammesso (solo http e https, e da https solo https) "
       "(Contacting Host: http://127.0.0.1:"},
      // Another installation of the user, or this one before it was removed, got pack 4: this one
      // holds none, and is told which floor the list is below.
      {"list below the user's setting, in an installation that holds no pack", [](const std::string&) {}, "", 3, 1,
       "la lista è più vecchia del service pack registrato nell'impostazione ServicePack di questo utente, che vale "
       "per tutte le sue installazioni (Analyzing Update List: Service pack older than the user's setting)",
       "codesign", "ca", "4"},
      // Installed by whoever may write there: the user's run writes no log, and names none.
      {"installation the user cannot write", [](const std::string&) {}, "", 3, 1,
       "l'installazione non è scrivibile da questo utente (Downloading Update List: Installation not writable)",
       "codesign", "ca", nullptr, false},
      // A relative <PATH> is taken from the program's folder, never from the folder it is started
      // in; one that leads nowhere is named.
      {"installed, the installation named relative to the program's folder", [](const std::string&) {}, "", 3, 0, "",
       "codesign", "ca", nullptr, true, "."},
      {"a relative installation folder that is not there", [](const std::string&) {}, "", 3, 1,
       "la cartella dell'installazione non esiste (Downloading Update List: Installation folder not found: ",
       "codesign", "ca", nullptr, true, "lib/lumadex"},
  };
  struct Started {
    TempDir dir, server, user;
    pid_t pid = -1;
  };
  std::vector<std::unique_ptr<Started>> runs;
  // Every row runs at once: each waits for its timers, not for the machine.
  for (const ClientRun& row : rows) {
    auto& run = *runs.emplace_back(std::make_unique<Started>());
    fs::copy_file(LUMADEX_STAGE_DIR "/Updatra", run.dir / "Updatra");
    fs::copy_file(SharedTestPki().CertPem(row.trusted), run.dir / updatra::TRUST_FILE);
    WriteFile(run.dir / "a.dat", "old a");
    updatra::updMaincls list;
    list.ApplicationName = list.ApplicationTitle = "Lumadex";
    list.CurrentServicePack = 3;
    list.UPDFileName = "app.upd";
    list.ZipExtension = "zip";
    WriteFile(run.server / "a.dat", "new a");
    updatra::updFilecls* record = list.DefaultFiles().Add("A", "a.dat");
    record->FileType = 1;
    record->LastRelease = row.lastRelease;
    record->PositionFinal = "@APP@";
    record->PositionLocal = run.server / "a.dat";
    record->Changes = "fixes";
    ASSERT_TRUE(updatra::FileSha256(run.server / "a.dat", &record->Sha256));
    record->Size = 5;
    WriteFile(run.server / "app.upd", list.UPDText());
    std::string error;
    ASSERT_TRUE(updatra::PublishList(run.server / "app.upd", SharedTestPki().CertPem(row.signer),
                                     SharedTestPki().KeyPem(row.signer), &error)) << error;
    row.spoil(run.server.path);
    WriteFile(run.dir / "UpdIni.pst", ClientInit(row.relativePath ? row.relativePath : run.dir.path,
                                                 row.location.empty() ? run.server.path : row.location));
    if (row.userServicePack) {
      setenv("LUMADEX_REGISTRY_ROOT", (run.user / "reg").c_str(), 1);
      ASSERT_TRUE(updatra::SaveSetting("Vantorel\\KDL", updatra::CLIENT_SECTION, updatra::SERVICE_PACK_KEY,
                                       row.userServicePack));
      unsetenv("LUMADEX_REGISTRY_ROOT");
    }
    std::vector<std::string> runAs;
    if (!row.writable) {
      fs::permissions(run.dir.path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
      if (geteuid() == 0) {
        ASSERT_EQ(mkdir((run.user / "run").c_str(), 0700), 0);
        GiveToNobody(run.user.path);
        runAs = AS_NOBODY;
      }
    }
    run.pid = SpawnUpdatra(run.dir.path, run.user.path, run.user / "stderr", {"<INITFILE>UpdIni.pst</INITFILE>"}, runAs,
                           row.relativePath ? run.user.path : "");
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const ClientRun& row = rows[i];
    Started& run = *runs[i];
    SCOPED_TRACE(row.what);
    Outcome outcome = AwaitUpdatra(run.pid, run.user / "stderr");
    fs::permissions(run.dir.path, fs::perms::owner_all);
    if (!row.writable) {
      // Nothing written there, and nothing named that is not there.
      EXPECT_EQ(outcome.exitCode, 1) << outcome.errors;
      EXPECT_EQ(outcome.errors, "Updatra: aggiornamento non eseguito: " + std::string(row.errors) + "\n");
      EXPECT_EQ(NamesUnder(run.dir.path), (std::set<std::string>{"Updatra", updatra::TRUST_FILE, "a.dat", "UpdIni.pst"}));
      EXPECT_EQ(ReadFile(run.dir / "a.dat"), "old a");
      continue;
    }
    std::string log = ReadFile(run.dir / updatra::LOG_FILE);
    EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.errors << log;
    EXPECT_EQ((outcome.errors + log).find("SEGRETO"), std::string::npos) << outcome.errors << log;
    EXPECT_EQ(ReadFile(run.dir / "live.server"), "END \r\n");
    EXPECT_FALSE(fs::exists(run.dir / "UpdIni.pst"));
    EXPECT_EQ(log.rfind("Starting at ", 0), 0u) << log;
    if (row.exitCode == 0) {
      // The steps go to the log: nothing is printed.
      EXPECT_EQ(outcome.errors, "");
      EXPECT_EQ(ReadFile(run.dir / "a.dat"), row.lastRelease ? "new a" : "old a");
      continue;
    }
    EXPECT_NE(outcome.errors.find(row.errors), std::string::npos) << outcome.errors;
    if (row.relativePath) {
      EXPECT_NE(outcome.errors.find(": " + run.dir / row.relativePath + ")"), std::string::npos) << outcome.errors;
    }
    // One line, naming the log that tells the rest.
    EXPECT_EQ(outcome.errors.rfind("Updatra: aggiornamento non eseguito: ", 0), 0u) << outcome.errors;
    EXPECT_NE(outcome.errors.find("; i passi sono in " + run.dir / updatra::LOG_FILE + "\n"), std::string::npos)
        << outcome.errors;
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1) << outcome.errors;
    EXPECT_NE(log.find("\r\nOperation Aborted\r\n"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(run.dir / "a.dat"), "old a");
  }
}

// Waits until done answers true, asking it again at each event of inotify; false at the
// time-out.
bool AwaitEvents(int inotify, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  alignas(inotify_event) char buffer[4096];
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{inotify, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) > 0)
      while (read(inotify, buffer, sizeof buffer) > 0) {
      }
  }
  return true;
}

// Waits until a download in one of the run's staging folders in folder holds at least bytes;
// false at the time-out.
bool AwaitDownloadOf(const std::string& folder, uintmax_t bytes, std::chrono::milliseconds timeout) {
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) return false;
  inotify_add_watch(inotify, folder.c_str(), IN_CREATE);
  const bool found = AwaitEvents(inotify, [&] {
    bool downloaded = false;
    // Each staging folder is watched before it is looked into: no write to it goes unseen.
    for (const auto& stage : fs::directory_iterator(folder)) {
      if (stage.path().filename().string().rfind(".updstage-", 0) != 0) continue;
      inotify_add_watch(inotify, stage.path().c_str(), IN_CREATE | IN_MODIFY);
      std::error_code error;
      for (const auto& file : fs::directory_iterator(stage.path(), error))
        downloaded |= file.path().filename().string().rfind(".download-", 0) == 0 && file.file_size(error) >= bytes;
    }
    return downloaded;
  }, timeout);
  close(inotify);
  return found;
}

// Asked to end while it downloads (a kill, Ctrl+C, the terminal closed), it ends as when its
// window is closed: the file it installed already put back, nothing of the run left in the
// installation, status 1 and the reason on standard error and in the log.
TEST(ProgramRuns, StoppedDuringADownloadItEndsAsWhenItsWindowIsClosed) {
  lumadex::testsupport::HttpPeer web;
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(stop));
    TempDir dir, server, user;
    fs::copy_file(LUMADEX_STAGE_DIR "/Updatra", dir / "Updatra");
    fs::copy_file(SharedTestPki().CertPem("ca"), dir / updatra::TRUST_FILE);
    WriteFile(dir / "a.dat", "old a");
    updatra::updMaincls list;
    list.ApplicationName = list.ApplicationTitle = "Lumadex";
    list.CurrentServicePack = 3;
    list.UPDFileName = "app.upd";
    list.ZipExtension = "zip";
    WriteFile(server / "a.dat", "new a");
    updatra::updFilecls* first = list.DefaultFiles().Add("A", "a.dat");
    first->FileType = 1;
    first->LastRelease = 3;
    first->PositionFinal = "@APP@";
    first->PositionLocal = server / "a.dat";
    ASSERT_TRUE(updatra::FileSha256(server / "a.dat", &first->Sha256));
    first->Size = 5;
    // Half of it comes at once, the rest never.
    updatra::updFilecls* big = list.DefaultFiles().Add("Big", "big.bin");
    big->FileType = 1;
    big->LastRelease = 3;
    big->PositionFinal = "@APP@";
    big->PositionLocal = web.Url("/stall/100000");
    big->Sha256 = std::string(64, 'b');
    big->Size = 200000;
    WriteFile(server / "app.upd", list.UPDText());
    std::string error;
    ASSERT_TRUE(updatra::PublishList(server / "app.upd", SharedTestPki().CertPem("codesign"),
                                     SharedTestPki().KeyPem("codesign"), &error)) << error;
    std::set<std::string> left = NamesUnder(dir.path);
    left.insert({updatra::LOG_FILE, updatra::STATUS_FILE, updatra::LOCK_FILE});
    WriteFile(dir / "UpdIni.pst", ClientInit(dir.path, server.path));

    pid_t pid = SpawnUpdatra(dir.path, user.path, user / "stderr", {"<INITFILE>UpdIni.pst</INITFILE>"});
    ASSERT_GT(pid, 0);
    const bool downloading =
        AwaitDownloadOf(dir.path, 100000, std::chrono::seconds(60 * lumadex::testsupport::TimeScale()));
    kill(pid, stop);
    Outcome outcome = AwaitUpdatra(pid, user / "stderr");
    ASSERT_TRUE(downloading) << ReadFile(dir / updatra::LOG_FILE);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.errors,
              "Updatra: aggiornamento non eseguito: il programma è stato fermato durante l'aggiornamento (Operation "
              "Aborted: Program stopped); i passi sono in " + dir / updatra::LOG_FILE + "\n");
    EXPECT_NE(ReadFile(dir / updatra::LOG_FILE).find("Update stopped: the program was asked to end"),
              std::string::npos);
    EXPECT_EQ(ReadFile(dir / updatra::STATUS_FILE), "END \r\n");
    EXPECT_EQ(ReadFile(dir / "a.dat"), "old a");
    EXPECT_EQ(NamesUnder(dir.path), left);
  }
}

TEST_F(ProgramTest, ASecondInstanceEndsAtOnceAndLeavesTheInitFile) {
  updatra::InstanceLock first;
  ASSERT_EQ(first.Take(dir.path), updatra::InstanceLock::TAKEN);
  WriteFile(dir / "UpdIni.pst", "<SHELL>SERVER</SHELL>");
  Outcome run = Start({"<INITFILE>UpdIni.pst</INITFILE>"});
  // Nothing was done: a caller that reads the status does not take the update as made.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors,
            "Updatra: aggiornamento non eseguito: un altro aggiornamento di questa installazione è in corso\n");
  EXPECT_EQ(ReadFile(dir / "UpdIni.pst"), "<SHELL>SERVER</SHELL>");
  EXPECT_FALSE(std::filesystem::exists(dir / "live.server"));
}

// Waits until the status file in folder reads text; false at the time-out.
bool AwaitStatus(const std::string& folder, const std::string& text, std::chrono::milliseconds timeout) {
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) return false;
  // The status file is replaced whole: a rename into the folder.
  inotify_add_watch(inotify, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const bool found =
      AwaitEvents(inotify, [&] { return ReadFile(folder + "/" + updatra::STATUS_FILE) == text; }, timeout);
  close(inotify);
  return found;
}

// A mirror checks its server when its schedule or its person says so. One that has checked
// nothing does not end with 0: where nobody sees its window and its settings do not say where
// its list is, it ends at once, saying so; asked to end (a kill, Ctrl+C, the terminal gone)
// before any check, it says that.
TEST_F(ProgramTest, AMirrorThatCheckedNothingDoesNotEndWith0) {
  WriteFile(dir / "UpdIni.pst", "<SHELL>SERVER</SHELL>");
  Outcome run = Start({"<INITFILE>UpdIni.pst</INITFILE>"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors,
            "Updatra: aggiornamento non eseguito: il mirror non sa da dove prendere la lista degli aggiornamenti "
            "(l'impostazione UPDLocation di Software\\Vantorel Software\\Updatra\\Server è vuota)\n");
  EXPECT_EQ(ReadFile(dir / updatra::STATUS_FILE), "END Error on config file ...\r\n");

  setenv("LUMADEX_REGISTRY_ROOT", (user / "reg").c_str(), 1);
  ASSERT_TRUE(updatra::SaveSetting(updatra::SETTINGS_APPLICATION, updatra::SERVER_SECTION, "UPDLocation",
                                   "http://127.0.0.1:1/upd"));
  unsetenv("LUMADEX_REGISTRY_ROOT");
  WriteFile(dir / "UpdIni.pst", "<SHELL>SERVER</SHELL>");
  const pid_t pid = Spawn({"<INITFILE>UpdIni.pst</INITFILE>"});
  ASSERT_GT(pid, 0);
  const bool started = AwaitStatus(dir.path, "PROC Program Started\r\n",
                                   std::chrono::seconds(60 * lumadex::testsupport::TimeScale()));
  kill(pid, SIGTERM);
  run = AwaitUpdatra(pid, user / "stderr");
  ASSERT_TRUE(started) << run.errors;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors,
            "Updatra: aggiornamento non eseguito: il programma è stato fermato prima di ogni controllo (Operation "
            "Aborted: Stopped before any check)\n");
  EXPECT_EQ(ReadFile(dir / updatra::STATUS_FILE), "END \r\n");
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
  std::string init = ClientInit(dir.path, server.path);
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
  // Without its list the run itself installs nothing: it did not end as it should.
  EXPECT_EQ(again.exitCode, 1) << again.errors;
  EXPECT_NE(ReadFile(dir / updatra::LOG_FILE).find("Restored the files of an interrupted update"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "a.dat"), "original a");
  EXPECT_EQ(ReadFile(dir / "data/big.bin"), "original big");
  // Only the program's records of the run are new.
  std::set<std::string> records = {updatra::LOG_FILE, updatra::STATUS_FILE, updatra::LOCK_FILE};
  for (const std::string& name : NamesUnder(dir.path))
    EXPECT_TRUE(before.count(name) || records.count(name)) << name;
}

}  // namespace
