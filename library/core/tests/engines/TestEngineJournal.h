// Reading what the test engines (TestEngine.cpp) wrote about the calls they received.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Hwnd.h"

class TestEngineJournal {
 public:
  explicit TestEngineJournal(std::string path) : path_(std::move(path)) {
    setenv("LUMADEX_TEST_ENGINE_JOURNAL", path_.c_str(), 1);
  }
  ~TestEngineJournal() { unsetenv("LUMADEX_TEST_ENGINE_JOURNAL"); }

  // The lines written since the last Take, without the engines' answers to Get_EngineData
  // unless asked for.
  std::vector<std::string> Take(bool withBinding = false) {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
      if (count < taken_) continue;
      if (withBinding || line.find(" Get_EngineData") == std::string::npos) lines.push_back(line);
    }
    taken_ = count;
    return lines;
  }

 private:
  std::string path_;
  size_t taken_ = 0;
};

// A module of the test engines' folder.
inline std::string TestEngineModule(const std::string& target) {
  return std::string(HOST_TEST_ENGINES_DIR) + "/" + target + ".so";
}

// An owner window as the engines print it: its number in hexadecimal.
inline HWND Window(uintptr_t value) { return reinterpret_cast<HWND>(value); }
