/*
 * Copies the staged library into a test folder and loads it from there on first use. Exports are
 * found by name, and gtest expectations fail the test when a load or a symbol is missing.
 */
#include "testing/StagedLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace lumadex::testsupport {
namespace {

constexpr const char* LIBRARY = "libVtrSecurityWrapper.so";

}  // namespace

void InstallPlugin(const std::string& folder, const std::string& module, const std::string& file) {
  std::filesystem::copy_file(
      module, folder + "/plugins/" + (file.empty() ? std::filesystem::path(module).filename().string() : file));
}

StagedLibrary::StagedLibrary(std::string folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_ + "/plugins");
  std::filesystem::copy_file(std::string(LUMADEX_STAGE_DIR) + "/" + LIBRARY, folder_ + "/" + LIBRARY);
}

StagedLibrary::~StagedLibrary() {
  if (!handle_) return;
  // Unload is called before dlclose drops this object's reference.
  if (unloadWhenDone_)
    if (auto unload = Fn<void (*)()>("Unload")) unload();
  dlclose(handle_);
}

bool StagedLibrary::Load() {
  if (!handle_) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here, not at a later
    // call.
    handle_ = dlopen((folder_ + "/" + LIBRARY).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  return handle_ != nullptr;
}

void* StagedLibrary::Export(const char* name) {
  void* symbol = Load() ? dlsym(handle_, name) : nullptr;
  EXPECT_NE(symbol, nullptr) << name;
  return symbol;
}

void* StagedLibrary::PluginExport(const std::string& file, const char* symbol) {
  // RTLD_NOLOAD gives a handle only for a plug-in already loaded and never loads one. The
  // reference it takes is dropped at once.
  void* module = dlopen((folder_ + "/plugins/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(module, nullptr) << file;
  void* found = module ? dlsym(module, symbol) : nullptr;
  if (module) dlclose(module);  // the library keeps its own reference
  return found;
}

}  // namespace lumadex::testsupport
