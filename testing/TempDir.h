#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

// A folder removed with everything in it when the test ends; under /tmp unless the caller names
// a folder of its own, which a program that may end without its destructors removes itself.
struct TempDir {
  std::string path;
  TempDir() : TempDir("/tmp") {}
  explicit TempDir(const std::string& parent) {
    std::string tmpl = parent + "/lumadex-test.XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};
