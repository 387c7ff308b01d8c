// The library as a caller sees it: loaded by path from an installation folder.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "library/core/include/VtrSecurityWrapper.h"
#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"

namespace {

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

TEST_F(LibraryTest, MissingConfigFileGivesDefaultsThatReachTheMirror) {
  std::string missing = dir / "missing.cfg";
  ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, missing.c_str()), 1);
  EXPECT_EQ(ReadConfigText("BaseConfig", "LogFile"), "VTRSECWRAPPER.LOG");
  EXPECT_EQ(ReadConfigText("BaseConfig", "UpdServer"), "HTTP://");
  auto level = Mirror("BaseConfig", "LogLevel");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->type, platform::RegType::Dword);
  auto timeout = Mirror("BaseConfig", "LoginTimeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(std::string(timeout->data.begin(), timeout->data.end()), "60");
  EXPECT_TRUE(Mirror("KDL", "controfirmaState"));
  EXPECT_FALSE(std::filesystem::exists(missing));  // a loaded (or missing) file is never written
  Fn<decltype(&Unload)>("Unload")();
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

TEST_F(LibraryTest, ConcurrentCallsDoNotCorruptTheSession) {
  ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, (dir / "c.cfg").c_str()), 1);
  auto setHwnd = Fn<decltype(&SetHWND)>("SetHWND");
  auto read = Fn<decltype(&ReadConfig)>("ReadConfig");
  auto err = Fn<decltype(&ErrGetString)>("ErrGetString");
  auto getString = Fn<decltype(&GetStringRes)>("GetStringRes");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        setHwnd(reinterpret_cast<HWND>(static_cast<intptr_t>(t + 1)));
        char buf[256];
        if (read("BaseConfig", "LoginTimeout", buf, sizeof buf, nullptr, nullptr) != 0 || std::string(buf) != "60")
          ++failures;
        char text[256];
        if (err(20101, text, sizeof text) != err(20101, nullptr, 0)) ++failures;
        getString(0, "CORESERVICE", "SELECT_SUPPORT", "Seleziona il tipo di supporto", text, sizeof text);
        if (std::string(text) != "Seleziona il tipo di supporto") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Fn<decltype(&Unload)>("Unload")();
}

}  // namespace
