// What the service takes back of a call abandoned after its output took its name: the very file
// it placed, and nothing that another program put under that name since.
#include <gtest/gtest.h>

#include <filesystem>

#include "service/PlacedOutputs.h"
#include "testing/Files.h"
#include "testing/TempDir.h"

namespace {

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;

TEST(PlacedOutputsTest, TakesBackOnlyTheFilesItPlacedThatStillBearTheirNames) {
  TempDir dir;
  const std::string kept = dir / "firmato.p7m", replaced = dir / "sostituito.p7m", moved = dir / "spostato.p7m",
                    link = dir / "collegamento.p7m";
  wrapperservice::PlacedOutputs placed;
  for (const std::string& path : {kept, replaced, moved, link}) {
    WriteFile(path, "firmato dal servizio");
    placed.Note(path, *platform::IdentityOf(path));
  }
  // Another program's file under one name; the file placed gone elsewhere, and a link to it
  // under the name of another.
  WriteFile(dir / "altro", "di un altro programma");
  std::filesystem::rename(dir / "altro", replaced);
  std::filesystem::rename(moved, dir / "altrove.p7m");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dir / "altrove.p7m", link);

  placed.TakeBack();
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(ReadFile(replaced), "di un altro programma");
  EXPECT_EQ(ReadFile(dir / "altrove.p7m"), "firmato dal servizio");
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // Forgotten once taken back: a new file under a name noted before stays.
  WriteFile(kept, "nuovo");
  placed.TakeBack();
  EXPECT_EQ(ReadFile(kept), "nuovo");
}

}  // namespace
