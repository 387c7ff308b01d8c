// The staged libVtrSecurityWrapper.so as a program uses it: a copy in an installation folder of
// the test's own, with the plug-ins the test chooses beside it, loaded by path on first use and
// its exports called by name.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/TempDir.h"

namespace lumadex::testsupport {

// A copy of module in the "plugins" folder of the installation folder, under file (the module's
// own name when empty).
void InstallPlugin(const std::string& folder, const std::string& module, const std::string& file = {});

class StagedLibrary {
 public:
  // The copy goes into folder, with an empty "plugins" folder beside it.
  explicit StagedLibrary(std::string folder);
  // Calls Unload first when UnloadWhenDone was asked for and the library was loaded.
  ~StagedLibrary();
  StagedLibrary(const StagedLibrary&) = delete;
  StagedLibrary& operator=(const StagedLibrary&) = delete;

  const std::string& Folder() const { return folder_; }
  void AddPlugin(const std::string& module, const std::string& file = {}) { InstallPlugin(folder_, module, file); }
  // As a program that ends its session before it lets the library go.
  void UnloadWhenDone() { unloadWhenDone_ = true; }

  // Loads the library unless it is; false, and the test failed, when it cannot be.
  bool Load();

  // The export of that name, the library loaded first; null, and the test failed, when missing.
  template <typename F>
  F Fn(const char* name) {
    return reinterpret_cast<F>(Export(name));
  }

  // The script export of a plug-in the library has loaded from its folder, called: the plug-in's
  // script. Null, and the test failed, when the plug-in is not loaded.
  template <typename Script>
  Script* PluginScript(const std::string& file, const char* symbol) {
    auto script = reinterpret_cast<Script* (*)()>(PluginExport(file, symbol));
    return script ? script() : nullptr;
  }

 private:
  void* Export(const char* name);
  void* PluginExport(const std::string& file, const char* symbol);

  std::string folder_;
  void* handle_ = nullptr;
  bool unloadWhenDone_ = false;
};

// A text the library handed out, given back through release (its SafeDeleteCharArray) at the end.
struct LibraryText {
  char* text = nullptr;
  void (*release)(char*) = nullptr;
  ~LibraryText() {
    if (text && release) release(text);
  }
  std::string str() const { return text ? text : ""; }
};

// A test of the staged library in an installation folder "install" of the test's own folder.
class StagedLibraryTest : public ::testing::Test {
 protected:
  TempDir dir;
  StagedLibrary library{dir / "install"};
  const std::string install = library.Folder();

  template <typename F>
  F Fn(const char* name) {
    return library.Fn<F>(name);
  }
};

}  // namespace lumadex::testsupport
