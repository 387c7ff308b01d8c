/*
 * Tests the configuration database: the line format, locked entries, enciphered and plain saves,
 * the registry mirror with its protected passwords, and loads of damaged files. Each test points
 * the registry root at its own temporary folder and sets a volume serial override in SetUp. The
 * library's database is cleared before and after each test, so no test sees another's entries. A
 * load is always ConfigDbSetLoadPath then ConfigDbLoad, where mode 1 with a null path means the
 * registry. A save goes to an explicit ConfigDbSave path or to the target set by
 * ConfigDbSetSavePath.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "library/core/ConfigCipher.h"
#include "library/core/ConfigDb.h"
#include "platform/AtomicFile.h"
#include "platform/MachineIdentity.h"
#include "platform/Registry.h"
#include "testing/TempDir.h"

namespace {

class ConfigDbTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Registry root and serial are set before the clear. The machine-key variant of an enciphered
  // save depends on that serial, as the enciphered test shows when it changes it.
  void SetUp() override {
    setenv("LUMADEX_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    platform::SetVolumeSerialOverride(0x11223344);
    ConfigDbClear(nullptr);
  }
  // Undoes SetUp in reverse order, so the next test starts with an empty database, no serial
  // override and the default registry root.
  void TearDown() override {
    ConfigDbClear(nullptr);
    platform::SetVolumeSerialOverride(std::nullopt);
    unsetenv("LUMADEX_REGISTRY_ROOT");
  }
  // Written in binary so the CR, LF and CRLF endings reach the parser unchanged; mode 0 loads the
  // file into the library's own database (null db).
  void LoadText(const std::string& text) {
    std::string f = dir / "ConfigDb.cfg";
    std::ofstream(f, std::ios::binary) << text;
    ConfigDbSetLoadPath(nullptr, f.c_str(), 0);
    ASSERT_EQ(ConfigDbLoad(nullptr), 0);
  }
  // Any nonzero result becomes "<missing>", so absent keys compare as a plain string; 2048 bytes
  // holds the 600-character value used below.
  static std::string Read(const char* section, const char* key, int* locked = nullptr) {
    char buf[2048];
    if (ConfigDbRead(section, key, buf, sizeof buf, nullptr, locked) != 0) return "<missing>";
    return buf;
  }
};

TEST_F(ConfigDbTest, FileLinesFollowTheFormatRules) {
  LoadText(
      "; a comment\r\n"
      "BaseConfig\\LogFile=/tmp/x.log   \r\n"
      "BaseConfig\\LogLevel#3\n"
      "KDL\\sureDel#1=0\r"
      " ;BaseConfig\\UpdServer=http://a\r\n"
      "BaseConfig\\Empty=\r\n"
      "no separator here\r\n"
      "KDL\\controfirmaState = 1\r\n"
      "BaseConfig\\LogFile=second\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    int locked;
  } cases[] = {
      {"BaseConfig", "LogFile", "/tmp/x.log", 0},  // trailing blanks go, the first entry wins
      {"baseconfig", "LOGLEVEL", "3", 1},          // names ignore case; '#' locks
      {"KDL", "sureDel#1", "0", 0},                // a '#' before an '=' belongs to the name
      {" ;BaseConfig", "UpdServer", "http://a", 0},  // only a leading ';' makes a comment
      {"BaseConfig", "Empty", "", 0},
      {"KDL", "controfirmaState ", " 1", 0},       // blanks around '=' are kept
  };
  // locked starts at -1, so a read that never writes the flag fails against both 0 and 1.
  for (const auto& c : cases) {
    int locked = -1;
    EXPECT_EQ(Read(c.section, c.key, &locked), c.value) << c.section << "\\" << c.key;
    EXPECT_EQ(locked, c.locked) << c.key;
  }
  // The file's name is "sureDel#1", so the plain name "sureDel" has no entry.
  EXPECT_EQ(Read("KDL", "sureDel"), "<missing>");
  int value = 0;
  // A null buffer with a value pointer reads the entry as a number: the locked "LogLevel#3" gives
  // 3.
  EXPECT_EQ(ConfigDbRead("BaseConfig", "LogLevel", nullptr, 0, &value, nullptr), 0);
  EXPECT_EQ(value, 3);
  // Four bytes take three characters and the terminator: "/tmp/x.log" comes back as "/tm".
  char small[4];
  ConfigDbRead("BaseConfig", "LogFile", small, sizeof small, nullptr, nullptr);
  EXPECT_STREQ(small, "/tm");
}

// A null path with mode 1 makes the registry the save target, so each write is mirrored there.
TEST_F(ConfigDbTest, LockedEntriesKeepTheirValueWhileTheMirrorTakesTheWrite) {
  LoadText("KDL\\controfirmaState#1\r\nKDL\\smimeState=0\r\n");
  ConfigDbSetSavePath(nullptr, nullptr, 1);
  // Null text with number 0 writes a number; the name differs in case from the file's
  // "controfirmaState" and still matches it.
  ConfigDbWrite("KDL", "controFirmaState", nullptr, 0);
  ConfigDbWrite("KDL", "smimeState", "1", 0);
  ConfigDbWrite("KDL", "newKey", "x", 0);
  // Still the file's "1", because the '#' entry is locked, while the unlocked smimeState took its
  // write.
  EXPECT_EQ(Read("KDL", "controfirmaState"), "1");
  EXPECT_EQ(Read("KDL", "smimestate"), "1");
  EXPECT_EQ(Read("KDL", "newKey"), "x");
  // The mirror got the write that the locked entry refused: a DWORD whose first byte is 0.
  auto mirrored = platform::RegGetValue(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\KDL",
                                        "controFirmaState");
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->type, platform::RegType::Dword);
  EXPECT_EQ(mirrored->data[0], 0);
}

TEST_F(ConfigDbTest, EncipheredSavesReloadWithTheirKey) {
  std::string longValue(600, 'v');  // enciphered, its line passes the old 1023-character read piece
  LoadText("BaseConfig\\LogFile=a.log\r\nBaseConfig\\LogLevel#4\r\nKDL\\extensions=" + longValue + "\r\n");
  // Each pass saves with one key variant, reloads, then simulates another machine. It finishes by
  // restoring the serial and loading the source text again, so both passes start from the same
  // entries.
  for (int variant : {CONFIG_KEY_MACHINE, CONFIG_KEY_DEPLOYABLE}) {
    std::string out = dir / ("enc" + std::to_string(variant) + ".cfg");
    ASSERT_EQ(ConfigDbSave(nullptr, out.c_str(), 0, variant), 0);
    std::string text;
    ASSERT_TRUE(platform::ReadWholeFile(out, &text));
    EXPECT_EQ(text.rfind("??", 0), 0u);
    EXPECT_EQ(text.find("a.log"), std::string::npos);
    size_t longest = 0, start = 0;
    // Measures the longest line between line feeds, to show that the 600-character value makes one
    // long enciphered line.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      longest = std::max(longest, nl - start);
    EXPECT_GT(longest, 1023u);  // the long line is longer than the old read piece...

    ConfigDb copy;
    ConfigDbClear(&copy);
    ConfigDbSetLoadPath(nullptr, out.c_str(), 0);
    ASSERT_EQ(ConfigDbLoad(nullptr), 0);
    int locked = 0;
    EXPECT_EQ(Read("BaseConfig", "LogFile"), "a.log");
    EXPECT_EQ(Read("BaseConfig", "LogLevel", &locked), "4");
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(Read("KDL", "extensions"), longValue);  // ...and still loads whole

    // Another machine: only the deployable file still loads.
    platform::SetVolumeSerialOverride(0x55667788);
    // The result is not checked: the next line expects "<missing>" for the machine variant, whose
    // key no longer matches.
    ConfigDbLoad(nullptr);
    EXPECT_EQ(Read("BaseConfig", "LogFile"), variant == CONFIG_KEY_DEPLOYABLE ? "a.log" : "<missing>");
    platform::SetVolumeSerialOverride(0x11223344);
    LoadText("BaseConfig\\LogFile=a.log\r\nBaseConfig\\LogLevel#4\r\nKDL\\extensions=" + longValue + "\r\n");
  }
}

// A plain save writes the loaded entries in load order, then the new ones, each as section\key
// with its '=' or '#' kept and a CRLF ending.
TEST_F(ConfigDbTest, PlainSaveWritesEntriesInOrder) {
  LoadText("A\\b=1\r\nC\\d#2\r\n");
  ConfigDbWrite("E", "f", "3", 0);
  std::string out = dir / "plain.cfg";
  // A third argument of 1 asks for plain text; the enciphered saves pass 0 and a key variant.
  ASSERT_EQ(ConfigDbSave(nullptr, out.c_str(), 1, 0), 0);
  std::string text;
  ASSERT_TRUE(platform::ReadWholeFile(out, &text));
  EXPECT_EQ(text, "A\\b=1\r\nC\\d#2\r\nE\\f=3\r\n");
  // Nothing to save to: nothing written, success.
  ConfigDbSetSavePath(nullptr, nullptr, 1);
  // With the registry as target and no path, a save writes nothing and returns 0.
  EXPECT_EQ(ConfigDbSave(nullptr, nullptr, 0, 0), 0);
  // An explicit path inside a missing folder fails with 1.
  EXPECT_EQ(ConfigDbSave(nullptr, (dir / "no/such/dir.cfg").c_str(), 1, 0), 1);
}

TEST_F(ConfigDbTest, RegistryModeReadsTheMirrorAndProtectsPasswords) {
  ConfigDbSetLoadPath(nullptr, nullptr, 1);
  // The test's registry root is still empty, so loading from it gives 1.
  EXPECT_EQ(ConfigDbLoad(nullptr), 1);
  ConfigDbSetSavePath(nullptr, nullptr, 1);
  ConfigDbWrite("BaseConfig", "ProxyPassword", "segreto", 0);
  // Null text with number 2 stores LogLevel as a number, which the numeric read later returns.
  ConfigDbWrite("BaseConfig", "LogLevel", nullptr, 2);
  // A section holding a backslash also comes back from the registry, and the key is later read as
  // "URL" in another case.
  ConfigDbWrite("Plugins\\TSSPlugin", "url", "http://127.0.0.1", 0);

  auto stored = platform::RegGetValue(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\BaseConfig",
                                      "ProxyPassword");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, platform::RegType::Binary);
  // Stored as binary, and the password bytes do not appear in it.
  EXPECT_EQ(std::string(stored->data.begin(), stored->data.end()).find("segreto"), std::string::npos);
  // The same password again keeps what is stored (a new protection would differ); another replaces it.
  ConfigDbWrite("BaseConfig", "ProxyPassword", "segreto", 0);
  auto again = platform::RegGetValue(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\BaseConfig",
                                     "ProxyPassword");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, stored->data);
  ConfigDbWrite("BaseConfig", "ProxyPassword", "altro", 0);
  again = platform::RegGetValue(platform::Hive::LocalMachine, "SOFTWARE\\Vantorel\\Lumadex\\BaseConfig",
                                "ProxyPassword");
  ASSERT_TRUE(again);
  EXPECT_NE(again->data, stored->data);
  // Restores the first password, which the reload below must give back in clear.
  ConfigDbWrite("BaseConfig", "ProxyPassword", "segreto", 0);

  // Clearing first means the reads that follow can only find what the registry load returns.
  ConfigDbClear(nullptr);
  ConfigDbSetLoadPath(nullptr, nullptr, 1);
  ConfigDbLoad(nullptr);
  EXPECT_EQ(Read("BaseConfig", "ProxyPassword"), "segreto");
  EXPECT_EQ(Read("Plugins\\TSSPlugin", "URL"), "http://127.0.0.1");
  int value = 0;
  EXPECT_EQ(ConfigDbRead("BaseConfig", "LogLevel", nullptr, 0, &value, nullptr), 0);
  EXPECT_EQ(value, 2);
  // A missing key and a missing section both answer 1.
  EXPECT_EQ(ConfigDbRead("BaseConfig", "Missing", nullptr, 0, &value, nullptr), 1);
  EXPECT_EQ(ConfigDbRead("NoSection", "x", nullptr, 0, &value, nullptr), 1);
}

TEST_F(ConfigDbTest, DamagedFilesGiveWhatTheyCan) {
  std::string f = dir / "bad.cfg";
  std::string junk = "??ZZ\r\n??0123\r\n" + std::string("\0\0binary\0", 9) + "\r\nKDL\\sureDel=1\r\n??" +
                     std::string(5000, 'A') + "\r\n";
  std::ofstream(f, std::ios::binary) << junk;
  ConfigDbSetLoadPath(nullptr, f.c_str(), 0);
  ASSERT_EQ(ConfigDbLoad(nullptr), 0);
  EXPECT_EQ(Read("KDL", "sureDel"), "1");
  // A load path that does not exist gives 1 and leaves none of the earlier entries.
  ConfigDbSetLoadPath(nullptr, (dir / "missing.cfg").c_str(), 0);
  EXPECT_EQ(ConfigDbLoad(nullptr), 1);
  EXPECT_EQ(Read("KDL", "sureDel"), "<missing>");
}

// With mode 1, a non-hex character in the input fills the whole 8-byte output with 'X'.
TEST(ConfigCipher, BadHexFillsWithX) {
  char out[8];
  ConfigCipher(1, "12G4", 4, out, sizeof out, 0);
  EXPECT_EQ(std::string(out, sizeof out), std::string(8, 'X'));
}

}  // namespace
