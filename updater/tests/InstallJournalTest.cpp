// The installation's journal on its own: what it says when a target cannot be replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testing/Files.h"
#include "testing/TempDir.h"
#include "updater/InstallJournal.h"

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// A target that is no regular file is refused by its kind, left as it is, and nothing is
// written beside it.
TEST(InstallJournal, TargetThatIsNoFileIsRefusedByItsKind) {
  struct Row {
    const char* what;
    const char* kind;
    std::function<void(const std::string& target, const std::string& elsewhere)> make;
    fs::file_type type;
  };
  const Row rows[] = {
      {"link", "a link", [](const std::string& t, const std::string& e) { fs::create_symlink(e, t); }, fs::file_type::symlink},
      {"dangling link", "a link", [](const std::string& t, const std::string& e) { fs::create_symlink(e + ".none", t); },
       fs::file_type::symlink},
      {"FIFO", "a FIFO", [](const std::string& t, const std::string&) { ASSERT_EQ(mkfifo(t.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"folder", "a folder", [](const std::string& t, const std::string&) { fs::create_directory(t); }, fs::file_type::directory},
  };
  for (const Row& row : rows) {
    TempDir dir;
    fs::create_directories(dir / "inst");
    WriteFile(dir / "new", "new content");
    WriteFile(dir / "elsewhere", "outside the installation");
    std::string target = dir / "inst/target";
    row.make(target, dir / "elsewhere");
    updatra::InstallJournal journal(dir / "journal.txt");
    std::string error;
    EXPECT_FALSE(journal.Replace(dir / "new", target, &error)) << row.what;
    EXPECT_EQ(error, target + " is " + row.kind + ", not a file") << row.what;
    EXPECT_EQ(fs::symlink_status(target).type(), row.type) << row.what;
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "outside the installation") << row.what;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "inst")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"target"}) << row.what;
    EXPECT_TRUE(journal.Empty()) << row.what;
  }
}

}  // namespace
