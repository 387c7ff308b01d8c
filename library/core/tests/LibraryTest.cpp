// The library as a caller sees it: loaded by path from an installation folder.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "library/core/ConfigDb.h"
#include "library/core/include/VtrSecurityWrapper.h"
#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace {

namespace dd = dialogdriver;
using namespace std::chrono_literals;
using lumadex::testsupport::Scaled;

// Every test runs in its own process (CTest), with its own installation copy, data and registry.
class LibraryTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install + "/plugins/other");
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    unsetenv("LUMADEX_LOCRES_FILE");
  }
  std::string ReadConfigText(const char* section, const char* key) {
    char buf[1024] = "?";
    int r = Fn<decltype(&ReadConfig)>("ReadConfig")(section, key, buf, sizeof buf, nullptr, nullptr);
    return r == 0 ? buf : "<missing>";
  }
  std::optional<platform::RegValue> Mirror(const char* section, const char* key) {
    return platform::RegGetValue(platform::Hive::LocalMachine, std::string("SOFTWARE\\Vantorel\\Lumadex\\") + section,
                                 key);
  }
  // Whether a start on the file named comes back, on the defaults, in a child process. The child
  // ends at an alarm, and its address space has room for a session but not for a device's
  // endless content: a start that waits for ever or reads without end fails the test instead of
  // holding or exhausting the machine. Called before any thread of the test's own is started.
  ::testing::AssertionResult StartsOnTheDefaultsInAChild(const std::string& named) {
    auto initEx = Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX");
    auto unload = Fn<decltype(&Unload)>("Unload");
    const pid_t child = fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    if (child == 0) {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(1) << 30);
      const rlimit bound{room, room};
      setrlimit(RLIMIT_AS, &bound);
      alarm(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(Scaled(30s)).count()));
      try {
        initEx(nullptr, named.c_str());
        const bool defaults = ReadConfigText("BaseConfig", "LoginTimeout") == "60";
        unload();
        _exit(defaults ? 0 : 1);
      } catch (...) {
        _exit(2);  // out of memory, most likely
      }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid: " << strerror(errno);
    if (WIFSIGNALED(status))
      return ::testing::AssertionFailure() << "the start ended by " << strsignal(WTERMSIG(status))
                                           << (WTERMSIG(status) == SIGALRM ? " (it never came back)" : "");
    if (WEXITSTATUS(status) == 2) return ::testing::AssertionFailure() << "the start threw (out of memory?)";
    if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "the start did not run on the defaults";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(LibraryTest, EveryStartExportStartsAndUnloadTwiceIsHarmless) {
  auto init = Fn<decltype(&InitSecurityWrapper)>("InitSecurityWrapper");
  auto initW = Fn<decltype(&InitSecurityWrapperW)>("InitSecurityWrapperW");
  auto initEx = Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX");
  auto unload = Fn<decltype(&Unload)>("Unload");
  EXPECT_EQ(init(), 1);
  EXPECT_NE(ReadConfigText("BaseConfig", "LoginTimeout"), "<missing>");
  unload();
  unload();
  EXPECT_EQ(ReadConfigText("BaseConfig", "LoginTimeout"), "<missing>");
  EXPECT_EQ(initW(nullptr), 1);
  unload();
  EXPECT_EQ(initEx(nullptr, (dir / "c.cfg").c_str()), 1);
  EXPECT_EQ(ReadConfigText("BaseConfig", "LoginTimeout"), "60");
  // The identifiers the library relies on resolve in the process's OpenSSL.
  EXPECT_NE(OBJ_txt2nid("0.4.0.1862.1.1"), NID_undef);
  EXPECT_NE(OBJ_txt2nid("1.2.840.113549.1.9.16.2.14"), NID_undef);
  unload();
}

// A file the caller names that cannot be read (a mistyped name; a folder, a FIFO nobody writes
// to, a device without end; a file larger than any configuration) starts the session at once on
// the defaults, in memory only: the user's saved settings, which every other program of the user
// reads too, stay as they were through the start, the engines' own settings and a configuration
// saved later in the session; the next start without a file finds them.
TEST_F(LibraryTest, NamedFileThatCannotBeReadLeavesTheSavedSettingsAsTheyWere) {
  for (const char* engine : {"VtrP12Engine.so", "VtrTssPlugin.so", "VtrPABPlugin.so"})
    library.AddPlugin(std::string(LUMADEX_STAGE_DIR) + "/plugins/" + engine);
  auto initEx = Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX");
  auto login = Fn<decltype(&Login)>("Login");
  auto logout = Fn<decltype(&Logout)>("Logout");
  auto unload = Fn<decltype(&Unload)>("Unload");
  const std::string p12 = lumadex::testsupport::SharedTestPki().P12("signer");
  const char* password = lumadex::testsupport::TestPki::PASSWORD;
  // Every file of the user's settings and the all-users configuration folder, with its content.
  auto saved = [&] {
    std::map<std::string, std::string> files;
    for (const std::string& folder : {dir / "reg", dir / "data/AllUsers"}) {
      if (!std::filesystem::exists(folder)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
          std::string text;
          platform::ReadWholeFile(entry.path(), &text);
          files[entry.path()] = text;
        }
    }
    return files;
  };

  std::filesystem::create_directories(dir / "cartella.cfg");
  ASSERT_EQ(mkfifo((dir / "coda.cfg").c_str(), 0600), 0);
  {
    // Settings of their own, and then a comment that takes the file one byte past the bound.
    std::string large = "BaseConfig\\LoginTimeout=45\r\n;";
    large.resize(static_cast<size_t>(CONFIG_FILE_MAX_BYTES) + 1, 'x');
    std::ofstream(dir / "grande.cfg", std::ios::binary) << large;
  }
  const std::vector<std::string> unreadable = {dir / "manca.cfg", dir / "cartella.cfg", dir / "coda.cfg",
                                               "/dev/zero", dir / "grande.cfg"};
  const auto untouched = saved();
  for (const std::string& named : unreadable) {
    SCOPED_TRACE(named);
    ASSERT_TRUE(StartsOnTheDefaultsInAChild(named));
    EXPECT_EQ(saved(), untouched);
  }

  ASSERT_TRUE(dd::StartGui());
  std::ofstream(dir / "mine.cfg") << "BaseConfig\\LoginTimeout=45\r\nPlugins\\Pkcs12Plugin\\enabled=1\r\n"
                                     "Plugins\\PABBasePlugin\\enabled=1\r\nPlugins\\TSSPlugin\\enabled=1\r\n"
                                     "Plugins\\TSSPlugin\\url=http://127.0.0.1:9/tsa\r\n";
  ASSERT_EQ(initEx(nullptr, (dir / "mine.cfg").c_str()), 1);
  unload();
  const auto before = saved();
  ASSERT_TRUE(Mirror("Plugins\\TSSPlugin", "url"));

  for (const std::string& named : unreadable) {
    SCOPED_TRACE(named);
    ASSERT_EQ(initEx(nullptr, named.c_str()), 1);
    EXPECT_EQ(ReadConfigText("BaseConfig", "LoginTimeout"), "60");
    EXPECT_EQ(ReadConfigText("Plugins\\TSSPlugin", "url"), "");
    EXPECT_NE(login(0, "P12_ENGINE", p12.c_str(), password, nullptr), 0) << "the engine is off by default";
    // The configuration dialog's "Esci" saves the database and has every engine save its settings.
    auto viewing = std::async(std::launch::async, Fn<decltype(&ViewProperty)>("ViewProperty"));
    dd::Dialog config = dd::WaitForDialog("ConfigurationDialog");
    ASSERT_TRUE(config);
    ASSERT_TRUE(dd::ClickText(config, "Esci"));
    ASSERT_EQ(viewing.wait_for(Scaled(10s)), std::future_status::ready);
    unload();
    EXPECT_EQ(saved(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "manca.cfg"));

  ASSERT_EQ(Fn<decltype(&InitSecurityWrapper)>("InitSecurityWrapper")(), 1);
  EXPECT_EQ(ReadConfigText("BaseConfig", "LoginTimeout"), "45");
  EXPECT_EQ(ReadConfigText("Plugins\\TSSPlugin", "url"), "http://127.0.0.1:9/tsa");
  EXPECT_EQ(login(0, "P12_ENGINE", p12.c_str(), password, nullptr), 0);
  logout();
  unload();
}

TEST_F(LibraryTest, DefaultFileIsSeededIntoTheUsersFolderAndLoaded) {
  std::ofstream(install + "/ConfigDbDefault.cfg") << "BaseConfig\\LoginTimeout=90\r\nBaseConfig\\CadesSign#1\r\n";
  ASSERT_EQ(Fn<decltype(&InitSecurityWrapper)>("InitSecurityWrapper")(), 1);
  EXPECT_EQ(ReadConfigText("BaseConfig", "LoginTimeout"), "90");
  int locked = 0, value = 0;
  Fn<decltype(&ReadConfig)>("ReadConfig")("BaseConfig", "CadesSign", nullptr, 0, &value, &locked);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(locked, 1);
  std::string seeded = dir / ("data/AllUsers/" + platform::UserName() + "ConfigDbDefault.cfg");
  EXPECT_TRUE(std::filesystem::exists(seeded)) << seeded;
  Fn<decltype(&Unload)>("Unload")();
}

TEST_F(LibraryTest, WithoutFilesTheSettingsComeFromTheRegistry) {
  platform::RegSetText(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\BaseConfig", "LoginTimeout",
                       "120");
  platform::RegSetDword(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\BaseConfig", "CadesVerify", 1);
  ASSERT_EQ(Fn<decltype(&InitSecurityWrapper)>("InitSecurityWrapper")(), 1);
  EXPECT_EQ(ReadConfigText("BaseConfig", "LoginTimeout"), "120");
  EXPECT_EQ(ReadConfigText("BaseConfig", "CadesVerify"), "1");
  Fn<decltype(&Unload)>("Unload")();
}

TEST_F(LibraryTest, ErrGetStringCopiesWithinTheBuffer) {
  auto err = Fn<decltype(&ErrGetString)>("ErrGetString");
  int full = err(20101, nullptr, 0);
  ASSERT_GT(full, 0);
  char one[1] = {'x'};
  EXPECT_EQ(err(20101, one, 1), full);
  EXPECT_EQ(one[0], 0);
  char zero[4] = "abc";
  EXPECT_EQ(err(20101, zero, 0), full);
  EXPECT_STREQ(zero, "abc");
  char buf[512];
  EXPECT_EQ(err(0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  err(123456, buf, sizeof buf);
  EXPECT_STREQ(buf, "Codice Errore:123456");

  // A text replaced through the localised-text file in the installation.
  std::ofstream(install + "/plugins/other/VtrCoreLocRes.cfg") << "[ERRORCODES]\r\nERR_20101=Testo locale\r\n";
  err(20101, buf, sizeof buf);
  EXPECT_STREQ(buf, "Testo locale");
}

// One session shared by several threads and the GUI thread. A call that shows a dialog holds
// the session while the GUI thread runs the dialog; the GUI thread's own calls must neither wait
// for that call nor keep a later dialog from running.
TEST_F(LibraryTest, ThreadsAndTheGuiThreadShareTheSessionThroughDialogs) {
  ASSERT_TRUE(dd::StartGui());
  library.AddPlugin(std::string(LUMADEX_STAGE_DIR) + "/plugins/VtrP12Engine.so");
  std::ofstream(dir / "c.cfg") << "Plugins\\Pkcs12Plugin\\enabled=1\r\n";
  ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, (dir / "c.cfg").c_str()), 1);
  auto login = Fn<decltype(&Login)>("Login");
  auto logout = Fn<decltype(&Logout)>("Logout");
  auto sign = Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer");
  auto fileType = Fn<decltype(&GetFileTypeP7)>("GetFileTypeP7");
  auto release = Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray");
  auto timeout = Fn<decltype(&GetLoginTimeout)>("GetLoginTimeout");
  auto hasFunction = Fn<decltype(&CurrentPSEHasFunction)>("CurrentPSEHasFunction");
  const lumadex::testsupport::TestPki& pki = lumadex::testsupport::SharedTestPki();
  const std::string p12 = pki.P12("signer");

  // The configuration dialog holds the session; the GUI thread asks for the login time-out.
  auto viewing = std::async(std::launch::async, Fn<decltype(&ViewProperty)>("ViewProperty"));
  dd::Dialog config = dd::WaitForDialog("ConfigurationDialog");
  ASSERT_TRUE(config);
  std::promise<int> fromGui;
  QMetaObject::invokeMethod(qApp, [&] { fromGui.set_value(timeout()); }, Qt::QueuedConnection);
  auto answer = fromGui.get_future();
  ASSERT_EQ(answer.wait_for(Scaled(10s)), std::future_status::ready) << "the GUI thread waits for the dialog's call";
  EXPECT_EQ(answer.get(), 60);
  ASSERT_TRUE(dd::ClickText(config, "Esci"));
  ASSERT_EQ(viewing.wait_for(Scaled(10s)), std::future_status::ready);

  // Meanwhile the GUI thread keeps calling the session, from its own loop and from the loops
  // of the dialogs it shows.
  std::atomic<int> guiCalls{0};
  QTimer* ticker = nullptr;
  // Gone before the session ends and before what it counts, also when a failed check ends the
  // test early.
  struct TickerEnd {
    QTimer*& ticker;
    void operator()() {
      dd::OnGui([this] {
        delete ticker;
        ticker = nullptr;
      });
    }
    ~TickerEnd() { (*this)(); }
  } stopTicker{ticker};
  dd::OnGui([&] {
    ticker = new QTimer;
    ticker->setInterval(1);
    QObject::connect(ticker, &QTimer::timeout, [&] {
      if (timeout() == 60 && hasFunction(0) >= 0) ++guiCalls;
    });
    ticker->start();
  });

  // Login, a signature and Logout on several threads at once; one more logs in without the
  // password, which the engine asks for in its dialog.
  std::atomic<int> signedOk{0}, wrong{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 10; ++i) {
        if (login(0, "P12_ENGINE", p12.c_str(), lumadex::testsupport::TestPki::PASSWORD, nullptr) != 0) continue;
        const std::string content = "thread " + std::to_string(t) + " call " + std::to_string(i);
        char* out = nullptr;
        int outLen = 0;
        // Another thread may have logged out in between: then the signature fails, cleanly.
        if (sign(content.data(), int(content.size()), &out, &outLen, 0, nullptr, 0, 0, 0, 0, 0, 1, nullptr, 1) == 0) {
          int encoding = 0, kind = 0, detached = 0;
          if (fileType(out, outLen, &encoding, &kind, &detached) == 0 && kind == 1)
            ++signedOk;
          else
            ++wrong;
        }
        release(out);
        logout();
      }
    }));
  }
  auto asking = std::async(std::launch::async,
                           [&] { return login(0, "P12_ENGINE", p12.c_str(), nullptr, nullptr); });
  dd::Dialog password = dd::WaitForDialog("P12 Login");
  ASSERT_TRUE(password);
  ASSERT_TRUE(dd::SetText(password, 1000, lumadex::testsupport::TestPki::PASSWORD));
  ASSERT_TRUE(dd::Click(password, 1));
  EXPECT_EQ(asking.wait_for(Scaled(60s)), std::future_status::ready);
  EXPECT_EQ(asking.get(), 0);
  for (auto& w : workers) ASSERT_EQ(w.wait_for(Scaled(60s)), std::future_status::ready) << "a thread is stuck";
  stopTicker();
  EXPECT_GT(guiCalls.load(), 0);
  EXPECT_GT(signedOk.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  logout();
  Fn<decltype(&Unload)>("Unload")();
}

}  // namespace
