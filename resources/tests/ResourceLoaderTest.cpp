// Finding and loading the resource library: the program's folder, then the installation root;
// never the current folder or the search path; a missing or broken file refused with its reason.
#include <gtest/gtest.h>

#include <QDialog>

#include <filesystem>

#include "platform/DialogBuilder.h"
#include "platform/MenuBuilder.h"
#include "platform/ResourceLibrary.h"
#include "testing/Files.h"
#include "testing/TestPki.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;

namespace {

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::WriteFile;

const std::string STAGED = std::string(LUMADEX_STAGE_DIR) + "/libVtrResource.so";

struct ProbeRun {
  int status;
  std::string output;
};

// Runs the probe copied into folder, from the current folder cwd, with LD_LIBRARY_PATH set.
ProbeRun Probe(const std::string& folder, const std::string& cwd, const std::string& searchPath) {
  fs::create_directories(folder);
  fs::copy_file(LUMADEX_PROBE, folder + "/probe", fs::copy_options::overwrite_existing);
  ProbeRun run{};
  run.output = RunTool({"env", "-C", cwd, "LD_LIBRARY_PATH=" + searchPath, folder + "/probe"}, &run.status);
  return run;
}

// One process: nothing loads before the refusals are seen, then the real library loads.
TEST(ResourceLoaderTest, MissingOrBrokenLibraryIsRefusedThenTheNextFolderServes) {
  TempDir dir;
  std::string empty = dir.path + "/empty", broken = dir.path + "/broken";
  fs::create_directories(empty);
  fs::create_directories(broken);
  WriteFile(broken + "/libVtrResource.so", ReadFile(STAGED).substr(0, 4096));  // a truncated copy

  std::string reason;
  EXPECT_FALSE(platform::LoadResourceLibraryFrom({empty}, &reason));
  EXPECT_NE(reason.find(empty + "/libVtrResource.so: file mancante"), std::string::npos) << reason;
  EXPECT_FALSE(platform::LoadResourceLibraryFrom({broken}, &reason));
  EXPECT_NE(reason.find(broken + "/libVtrResource.so: "), std::string::npos) << reason;
  EXPECT_FALSE(platform::LoadResourceLibraryFrom({"relative"}, &reason));
  EXPECT_NE(reason.find("non assoluta"), std::string::npos) << reason;
  EXPECT_FALSE(platform::ResourceLibraryLoaded());

  // Without the library every lookup answers empty, and the builders refuse without a crash.
  EXPECT_EQ(platform::ResourceString(101), "");
  EXPECT_TRUE(platform::ResourceIcon(202).isNull());
  EXPECT_TRUE(platform::ResourceData("GIF", 10153).isEmpty());
  std::string error;
  EXPECT_EQ(platform::BuildDialog(202, nullptr, &error), nullptr);
  EXPECT_NE(error.find("dialog202"), std::string::npos);
  EXPECT_EQ(platform::BuildMenu(10006, nullptr), nullptr);

  EXPECT_TRUE(platform::LoadResourceLibraryFrom({broken, LUMADEX_STAGE_DIR}, &reason)) << reason;
  EXPECT_EQ(platform::ResourceString(101), "KDL.exe");
  EXPECT_TRUE(platform::LoadResourceLibraryFrom({empty}, &reason));  // loaded once, for good
}

// The probe has no GUI application, as a service started without a display: it loads the texts
// and is refused its dialogs and icons without dying.
TEST(ResourceLoaderTest, ProgramFolderFirstThenInstallationRootNeverCurrentFolderOrSearchPath) {
  TempDir dir;
  std::string root = dir.path + "/inst", decoy = dir.path + "/decoy";
  fs::create_directories(decoy);
  fs::copy_file(STAGED, decoy + "/libVtrResource.so");

  // Nothing beside the program or at the root: the current folder and the search path hold a
  // copy, and neither is used.
  ProbeRun none = Probe(root + "/plugins/other", decoy, decoy);
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_NE(none.output.find("file mancante"), std::string::npos) << none.output;

  // A program in plugins/other finds the library at the installation root.
  fs::copy_file(STAGED, root + "/libVtrResource.so");
  ProbeRun fromRoot = Probe(root + "/plugins/other", decoy, "");
  EXPECT_EQ(fromRoot.status, 0) << fromRoot.output;
  EXPECT_EQ(fromRoot.output, "KDL.exe\nmodello dialog202: nessuna interfaccia grafica\nicon none\n");

  // A broken copy beside the program is passed over for the root's.
  WriteFile(root + "/plugins/other/libVtrResource.so", "not a library");
  ProbeRun passedOver = Probe(root + "/plugins/other", decoy, "");
  EXPECT_EQ(passedOver.status, 0) << passedOver.output;

  // A program at the root uses its own folder.
  ProbeRun atRoot = Probe(root, decoy, "");
  EXPECT_EQ(atRoot.status, 0) << atRoot.output;
}

}  // namespace
