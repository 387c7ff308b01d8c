#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "testing/TempDir.h"
#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "platform/Module.h"

using namespace platform;

TEST(KnownFolders, CommonFolderIsPrivateAndBelowTheUsersData) {
  TempDir dir;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(LocalAppDataFolder(), dir / "data");
  std::string common = CommonAppDataFolder();
  EXPECT_EQ(common.rfind(dir / "data", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(common.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);
  EXPECT_FALSE(UserName().empty());
  unsetenv("XDG_DATA_HOME");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaries) {
  TempDir dir;
  std::string f = dir / "out.txt";
  ASSERT_TRUE(WriteFileAtomically(f, "first"));
  ASSERT_TRUE(WriteFileAtomically(f, "second"));
  std::string content;
  ASSERT_TRUE(ReadWholeFile(f, &content));
  EXPECT_EQ(content, "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  EXPECT_FALSE(WriteFileAtomically(dir / "missing/out.txt", "x"));
}

TEST(Module, LoadFailureCarriesTheSystemText) {
  std::string error;
  EXPECT_EQ(LoadModule("/nonexistent/plugin.so", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/plugin.so"), std::string::npos);
  EXPECT_FALSE(ModuleFolderOf(reinterpret_cast<const void*>(&LoadModule)).empty());
}
