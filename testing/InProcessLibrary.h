// The library's internals in the test's own process: started once for a whole test program with
// the engines it needs, or its engine host set up for one test in a folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "library/core/SecurityCore.h"
#include "testing/StagedLibrary.h"
#include "testing/TempDir.h"

namespace lumadex::testsupport {

// The library started in this process for the whole test program, from a temporary installation
// with its own user folders; plugins (module paths) are copied into its plug-in folder first,
// none meaning no plug-in folder at all. Derived environments fetch their engines' scripts
// after this SetUp.
class StartedLibraryEnvironment : public ::testing::Environment {
 public:
  explicit StartedLibraryEnvironment(std::vector<std::string> plugins = {});
  void SetUp() override;
  void TearDown() override;

  // The started core; null when the start failed.
  static CSecurityCore* Core();

 private:
  std::vector<std::string> plugins_;
  std::unique_ptr<TempDir> install_;
};

// The modules folder/<name>.so.
std::vector<std::string> ModulesIn(const std::string& folder, std::initializer_list<const char*> names);

// The export of a loaded engine's module; null, and the test failed, when the engine or the
// export is missing.
void* EngineExport(const char* engine, const char* symbol);

// The script export of a loaded test engine, called: the engine's script, or null.
template <typename Script>
Script* EngineScript(const char* engine, const char* symbol) {
  auto script = reinterpret_cast<Script* (*)()>(EngineExport(engine, symbol));
  return script ? script() : nullptr;
}

// The library's engine host in this process, working in folder: the folder is the library's own
// (with an empty "plugins" folder), the user folders are moved into it. At the end the engines are
// unloaded, the settings database emptied and the library's folder forgotten.
class EngineHostFolder {
 public:
  explicit EngineHostFolder(std::string folder);
  ~EngineHostFolder();
  EngineHostFolder(const EngineHostFolder&) = delete;
  EngineHostFolder& operator=(const EngineHostFolder&) = delete;

  void AddPlugin(const std::string& module, const std::string& file = {}) { InstallPlugin(folder_, module, file); }
  // The settings database loaded from "ConfigDb.cfg" in the folder, which then holds text; 0 or
  // ConfigDbLoad's code.
  int LoadSettings(const std::string& text);
  // The library's log written to file from level on, under the name "TESTHOST".
  void LogTo(const std::string& file, int level);
  // What the log file holds now.
  std::string LogText() const;

 private:
  std::string folder_;
  std::string logFile_;
};

}  // namespace lumadex::testsupport
