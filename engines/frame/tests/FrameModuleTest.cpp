// An engine built with lumadex_add_engine, loaded by the real host: its settings land in the
// library's database, its log lines in the library's log, and it exports nothing but its entry.
#include <gtest/gtest.h>

#include <string>

#include "library/core/ConfigDb.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "testing/InProcessLibrary.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace {

class FrameModuleTest : public ::testing::Test {
 protected:
  TempDir dir;
  lumadex::testsupport::EngineHostFolder host{dir.path};

  void SetUp() override {
    host.AddPlugin(FRAME_TEST_ENGINE, "FrameTestEngine.so");
    ASSERT_EQ(host.LoadSettings("Plugins\\FrameTestPlugin\\passes#7\r\n"), 0);
    host.LogTo(dir / "engines.log", LOG_LEVEL_INFO);
  }

  static std::string Setting(const char* key, int* locked = nullptr) {
    char buf[256];
    return ConfigDbRead("Plugins\\FrameTestPlugin", key, buf, sizeof buf, nullptr, locked) == 0 ? buf : "<missing>";
  }
  std::string LogText() const { return host.LogText(); }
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
