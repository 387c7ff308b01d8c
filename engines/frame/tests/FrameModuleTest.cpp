// An engine built with lumadex_add_engine, loaded by the real host: its settings land in the
// library's database, its log lines in the library's log, and it exports nothing but its entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "library/core/ConfigDb.h"
#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace {

class FrameModuleTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string logFile = dir / "engines.log";

  void SetUp() override {
    setenv("LUMADEX_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    SetLibraryFolderForTesting(dir.path);
    std::filesystem::create_directories(dir / "plugins");
    std::filesystem::copy_file(FRAME_TEST_ENGINE, dir / "plugins/FrameTestEngine.so");
    std::string config = dir / "ConfigDb.cfg";
    std::ofstream(config, std::ios::binary) << "Plugins\\FrameTestPlugin\\passes#7\r\n";
    ConfigDbClear(nullptr);
    ConfigDbSetLoadPath(nullptr, config.c_str(), 0);
    ASSERT_EQ(ConfigDbLoad(nullptr), 0);
    SetLogOptions(logFile.c_str(), LOG_LEVEL_INFO, "TESTHOST", 0x100000, 0);
  }
  void TearDown() override {
    UnloadAllEngines();
    ConfigDbClear(nullptr);
    SetLibraryFolderForTesting("");
  }

  static std::string Setting(const char* key, int* locked = nullptr) {
    char buf[256];
    return ConfigDbRead("Plugins\\FrameTestPlugin", key, buf, sizeof buf, nullptr, locked) == 0 ? buf : "<missing>";
  }
  std::string LogText() const {
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(FrameModuleTest, HostLoadsTheEngineWithItsSettingsAndLog) {
  ASSERT_EQ(LoadAllEngines(dir.path.c_str(), nullptr), 1);
  ASSERT_EQ(EngineCount(), 1);
  EngineData* engine = FindEngine("FRAMETEST_ENGINE", ENGINE_CAT_WIPE, 0);
  ASSERT_NE(engine, nullptr);
  EXPECT_STREQ(engine->GetPropertyPage()->title, "FrameTest Parameters");

  // Defaults written back; a locked stored value kept.
  EXPECT_EQ(Setting("enabled"), "1");
  EXPECT_EQ(Setting("pattern"), "zero");
  int locked = 0;
  EXPECT_EQ(Setting("passes", &locked), "7");
  EXPECT_EQ(locked, 1);

  EXPECT_EQ(EngineWipeFile(nullptr, 0, 0, "/tmp/bozza.txt", 0, 0), 0);
  EXPECT_EQ(UnloadAllEngines(), 0);
  std::string log = LogText();
  EXPECT_NE(log.find("Motore di cancellazione avviato"), std::string::npos) << log;
  EXPECT_NE(log.find("Cancellazione di /tmp/bozza.txt in 7 passate (zero)"), std::string::npos) << log;
  EXPECT_NE(log.find("Motore di cancellazione chiuso"), std::string::npos) << log;
  EXPECT_NE(log.find("TESTHOST"), std::string::npos);

  // A second start in the same process finds the module still mapped and sets it up again.
  ASSERT_EQ(LoadAllEngines(dir.path.c_str(), nullptr), 1);
  EXPECT_EQ(EngineWipeFile(nullptr, 0, 0, "/tmp/seconda.txt", 0, 0), 0);
  EXPECT_NE(LogText().find("Cancellazione di /tmp/seconda.txt"), std::string::npos);
}

TEST_F(FrameModuleTest, OnlyTheEntryPointLeavesTheModule) {
  int status = -1;
  std::string symbols =
      lumadex::testsupport::RunTool({"nm", "-D", "--defined-only", "--format=just-symbols", FRAME_TEST_ENGINE}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(symbols, "Get_EngineData\n");
}

}  // namespace
