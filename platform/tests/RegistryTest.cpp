/*
 * Runs the registry functions against a tree of files under a temporary folder, named through
 * LUMADEX_REGISTRY_ROOT for each test. The tests check typed values read back under names in any
 * case, text reads that stay terminated in small buffers, and key paths with ".." that stay below
 * the root. They also check that storing an unchanged value leaves the "values" file in place.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "testing/TempDir.h"
#include "platform/Registry.h"

using namespace platform;

class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Each test gets its own fresh root, and TearDown unsets it so nothing later uses the deleted
  // folder.
  void SetUp() override { setenv("LUMADEX_REGISTRY_ROOT", dir.path.c_str(), 1); }
  void TearDown() override { unsetenv("LUMADEX_REGISTRY_ROOT"); }
};

TEST_F(RegistryTest, TypedValuesRoundTripAndNamesIgnoreCase) {
  const std::string key = "SOFTWARE\\Vantorel\\Lumadex\\Plugins\\TSSPlugin";
  ASSERT_TRUE(RegSetText(Hive::LocalMachine, key, "Url", "http://127.0.0.1/tsa"));
  ASSERT_TRUE(RegSetDword(Hive::LocalMachine, key, "Port", 318));
  ASSERT_TRUE(RegSetBinary(Hive::LocalMachine, key, "password", {0, 1, 2, 255}));

  auto text = RegGetValue(Hive::LocalMachine, "software\\VANTOREL\\lumadex\\plugins\\tssplugin", "URL");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, RegType::Text);
  EXPECT_EQ(std::string(text->data.begin(), text->data.end()), "http://127.0.0.1/tsa");
  auto port = RegGetValue(Hive::LocalMachine, key, "port");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->type, RegType::Dword);
  // 318 is 0x13E, stored as four bytes low byte first: 0x3E = 62, 0x01, 0, 0.
  EXPECT_EQ(port->data, (std::vector<unsigned char>{62, 1, 0, 0}));
  EXPECT_EQ(RegGetValue(Hive::LocalMachine, key, "Password")->data, (std::vector<unsigned char>{0, 1, 2, 255}));

  // Overwriting keeps one value; another hive is separate.
  ASSERT_TRUE(RegSetText(Hive::LocalMachine, key, "URL", "x"));
  // "Url" and "URL" are one value, so with Port and password there are three.
  EXPECT_EQ(RegListValues(Hive::LocalMachine, key).size(), 3u);
  EXPECT_FALSE(RegGetValue(Hive::CurrentUser, key, "Url"));
}

TEST_F(RegistryTest, TextReadsAreAlwaysTerminated) {
  RegSetText(Hive::LocalMachine, "K", "v", "abcdef");
  char buf[4] = {'z', 'z', 'z', 'z'};
  // "abcdef" into 4 bytes gives three characters and the terminator, and still counts as success.
  EXPECT_TRUE(RegGetText(Hive::LocalMachine, "K", "v", buf, sizeof buf));
  EXPECT_STREQ(buf, "abc");
  char one[1] = {'z'};
  // A one-byte buffer holds only the terminator.
  EXPECT_TRUE(RegGetText(Hive::LocalMachine, "K", "v", one, 1));
  EXPECT_EQ(one[0], 0);
  char missing[8] = "junk";
  EXPECT_FALSE(RegGetText(Hive::LocalMachine, "K", "nope", missing, sizeof missing));
  // A missing value still leaves the buffer empty, not with its old contents.
  EXPECT_STREQ(missing, "");
}

TEST_F(RegistryTest, KeyPartsCannotLeaveTheTree) {
  ASSERT_TRUE(RegSetText(Hive::LocalMachine, "..\\..\\..\\etc/x", "v", "t"));
  // Everything written stays below the root.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path))
    EXPECT_EQ(e.path().string().rfind(dir.path, 0), 0u);
  EXPECT_TRUE(RegGetValue(Hive::LocalMachine, "..\\..\\..\\etc/x", "v"));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/../etc"));
}

TEST_F(RegistryTest, StoringAnUnchangedValueLeavesTheFileAlone) {
  const std::string key = "SOFTWARE\\Vantorel\\Lumadex";
  ASSERT_TRUE(RegSetDword(Hive::LocalMachine, key, "CadesSign", 1));
  ASSERT_TRUE(RegSetText(Hive::LocalMachine, key, "Name", "a"));
  std::string values;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path))
    if (e.path().filename() == "values") values = e.path().string();
  ASSERT_FALSE(values.empty());
  struct stat before {};
  ASSERT_EQ(stat(values.c_str(), &before), 0);
  // The same value again, also under another case of its name: no new file is put in place.
  ASSERT_TRUE(RegSetDword(Hive::LocalMachine, key, "cadessign", 1));
  ASSERT_TRUE(RegSetText(Hive::LocalMachine, key, "Name", "a"));
  struct stat after {};
  ASSERT_EQ(stat(values.c_str(), &after), 0);
  // An unchanged inode shows that no replacement file was renamed into place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A changed value, or the same bytes as another type, is written.
  ASSERT_TRUE(RegSetBinary(Hive::LocalMachine, key, "Name", {'a'}));
  ASSERT_EQ(stat(values.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(RegGetValue(Hive::LocalMachine, key, "Name")->type, RegType::Binary);
}
