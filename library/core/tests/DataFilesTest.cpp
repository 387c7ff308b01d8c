/*
 * Checks how each data-file kind resolves to a path under a temporary install folder or XDG data
 * folder, and that resolving a path copies a missing file from its install seed. SetUp points
 * XDG_DATA_HOME and the library folder at fresh folders before each test, and TearDown resets
 * both, so DataFilePath and GetDataFilePath only see this test's folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "library/core/DataFiles.h"
#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "testing/TempDir.h"

namespace {

class DataFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string lib, data;
  void SetUp() override {
    lib = dir / "install";
    data = dir / "data";
    std::filesystem::create_directories(lib + "/plugins/other");
    std::filesystem::create_directories(lib + "/plugins/cache");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    SetLibraryFolderForTesting(lib);
  }
  void TearDown() override {
    SetLibraryFolderForTesting("");
    unsetenv("XDG_DATA_HOME");
  }
  // Reads a whole file into a string. The kind 1 case expects an empty result for a path that has
  // no seed.
  static std::string Content(const std::string& f) {
    std::string s;
    platform::ReadWholeFile(f, &s);
    return s;
  }
};

TEST_F(DataFilesTest, KindsMapToTheirFoldersAndSeedMissingFiles) {
  // Seeds in the install tree. Kinds 4 and 0 expect copies at their data paths, while kind 9
  // expects its path to stay in the install tree.
  std::ofstream(lib + "/ConfigDb.cfg") << "seed4";
  std::ofstream(lib + "/plugins/cache/a.dat") << "seed0";
  std::ofstream(lib + "/plugins/other/VtrCoreLocRes.cfg") << "seed9";
  const std::string user = platform::UserName();
  struct Case {
    int kind;
    const char* file;
    std::string path;
    const char* content;
  } cases[] = {
      {4, "ConfigDb.cfg", data + "/AllUsers/" + user + "ConfigDb.cfg", "seed4"},
      {0, "a.dat", data + "/KDL/cache/a.dat", "seed0"},
      {1, "none.tmp", data + "/KDL/temp/none.tmp", ""},
      {9, "VtrCoreLocRes.cfg", lib + "/plugins/other/VtrCoreLocRes.cfg", "seed9"},
      {-1, "ignored.txt", lib, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataFilePath(c.kind, c.file), c.path) << c.kind;
    // Kind -1 resolves to the install folder itself, so there is no file content to compare.
    if (c.kind != -1) {
      EXPECT_EQ(Content(c.path), c.content) << c.kind;
    }
  }
  // A file already there is never replaced by its seed.
  std::ofstream(data + "/KDL/cache/a.dat") << "user's own";
  DataFilePath(0, "a.dat");
  EXPECT_EQ(Content(data + "/KDL/cache/a.dat"), "user's own");
}

TEST_F(DataFilesTest, APlainFileWhereTheFolderBelongsIsReplaced) {
  std::filesystem::create_directories(data + "/KDL");
  std::ofstream(data + "/KDL/cache") << "in the way";
  EXPECT_EQ(DataFilePath(3, "x"), data + "/KDL/cache/x");
  EXPECT_TRUE(std::filesystem::is_directory(data + "/KDL/cache"));
}

TEST_F(DataFilesTest, OutputIsCutToTheBuffer) {
  // Twelve bytes hold 11 characters plus the closing zero, so the output is the first 11
  // characters of the install path, and the call is expected to answer 1.
  char out[12];
  EXPECT_EQ(GetDataFilePath(-1, nullptr, out, sizeof out), 1);
  EXPECT_EQ(std::string(out), lib.substr(0, 11));
}

}  // namespace
