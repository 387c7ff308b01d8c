/*
 * Prepares the engine for each test as a host would: user folders and a cache folder inside the
 * test's temporary folder, the host log captured, allocation and data-file-path callbacks
 * installed, default settings loaded and Init required to succeed. TearDown finalizes the engine,
 * clears the three callbacks and resets the settings to their defaults.
 */
#include "engines/addressbook/tests/PabEngineTest.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engines/addressbook/PabSettings.h"
#include "engines/addressbook/tests/PabTestPeople.h"
#include "testing/HostLog.h"
#include "testing/ProcessEnvironment.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace pabtest {
namespace {

// The callbacks are plain functions with no context, so SetUp leaves the folder here before Init
// can ask for a path.
std::string cacheFolder;

void* HostMalloc(void** out, int size) {
  *out = malloc(static_cast<size_t>(size));
  return *out;
}

int HostDataFilePath(int kind, const char* file, char* out, int size) {
  snprintf(out, static_cast<size_t>(size), "%s/%s", cacheFolder.c_str(), file);
  return 1;
}

}  // namespace

void PabEngineTest::SetUp() {
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  cacheFolder = dir / "cache";
  std::filesystem::create_directories(cacheFolder);
  bookPath = cacheFolder + "/USERPAB.vcf";
  ASSERT_TRUE(dialogdriver::StartGui());
  lumadex::testsupport::ClearHostLog();
  engine->Log = lumadex::testsupport::CaptureHostLog;
  engine->Malloc = HostMalloc;
  engine->GetDataFilePath = HostDataFilePath;
  engine->LoadSaveSettings(0);
  ASSERT_EQ(engine->Init(), 0);
}

void PabEngineTest::TearDown() {
  dialogdriver::CloseAllDialogs();
  engine->Finalize();
  engine->Log = nullptr;
  engine->Malloc = nullptr;
  engine->GetDataFilePath = nullptr;
  pab::pabSettings = pab::PabSettings{};
}

void PabEngineTest::WriteBook(const std::string& text) const { WriteFile(bookPath, text); }

std::string PabEngineTest::ReadBook() const { return ReadFile(bookPath); }

}  // namespace pabtest
