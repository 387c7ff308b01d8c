/*
 * Runs the library from a temporary install folder for a whole test run, or points an engine host
 * at a given folder for one test. Each undoes its setup in reverse order: the core or the engines
 * are unloaded before the folder settings are reset.
 */
#include "testing/InProcessLibrary.h"

#include <filesystem>

#include "library/core/ConfigDb.h"
#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "platform/Module.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"

namespace lumadex::testsupport {

StartedLibraryEnvironment::StartedLibraryEnvironment(std::vector<std::string> plugins)
    : plugins_(std::move(plugins)) {}

void StartedLibraryEnvironment::SetUp() {
  install_ = std::make_unique<TempDir>();
  // Plugins and folders are all in place before InitCore runs.
  if (!plugins_.empty()) std::filesystem::create_directories(*install_ / "plugins");
  for (const std::string& module : plugins_) InstallPlugin(install_->path, module);
  UseOwnUserFolders(install_->path);
  SetLibraryFolderForTesting(install_->path);
  TheApp().InitCore(nullptr, nullptr);
  ASSERT_NE(Core(), nullptr);
}

void StartedLibraryEnvironment::TearDown() {
  if (TheApp().m_pCore) TheApp().m_pCore->Unload();
  SetLibraryFolderForTesting("");
  // The temporary folder goes last, after the core that used it has been unloaded.
  install_.reset();
}

CSecurityCore* StartedLibraryEnvironment::Core() { return StartedCore(); }

std::vector<std::string> ModulesIn(const std::string& folder, std::initializer_list<const char*> names) {
  std::vector<std::string> modules;
  for (const char* name : names) modules.push_back(folder + "/" + name + ".so");
  return modules;
}

void* EngineExport(const char* engine, const char* symbol) {
  EngineData* data = FindEngine(engine, -1, 0);
  // These checks are non-fatal: a missing engine or symbol is reported and nullptr returned, so
  // the caller must check the result before calling through it.
  EXPECT_NE(data, nullptr) << engine;
  void* found = data ? platform::FindSymbol(data->module, symbol) : nullptr;
  EXPECT_NE(found, nullptr) << symbol;
  return found;
}

EngineHostFolder::EngineHostFolder(std::string folder) : folder_(std::move(folder)) {
  UseOwnUserFolders(folder_);
  SetLibraryFolderForTesting(folder_);
  std::filesystem::create_directories(folder_ + "/plugins");
}

EngineHostFolder::~EngineHostFolder() {
  UnloadAllEngines();
  ConfigDbClear(nullptr);
  SetLibraryFolderForTesting("");
}

int EngineHostFolder::LoadSettings(const std::string& text) {
  const std::string config = folder_ + "/ConfigDb.cfg";
  WriteFile(config, text);
  // Cleared first so settings from an earlier load do not carry into this one; the result is what
  // ConfigDbLoad answers.
  ConfigDbClear(nullptr);
  ConfigDbSetLoadPath(nullptr, config.c_str(), 0);
  return ConfigDbLoad(nullptr);
}

void EngineHostFolder::LogTo(const std::string& file, int level) {
  logFile_ = file;
  SetLogOptions(file.c_str(), level, "TESTHOST", 0x100000, 0);
}

// Empty until LogTo names a file, or while that file cannot be read.
std::string EngineHostFolder::LogText() const { return ReadFile(logFile_); }

}  // namespace lumadex::testsupport
