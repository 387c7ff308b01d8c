#include "engines/addressbook/tests/PabEngineTest.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engines/addressbook/PabSettings.h"
#include "engines/addressbook/tests/PabTestPeople.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace pabtest {
namespace {

std::mutex logMutex;
std::vector<std::string> logLines;
std::string cacheFolder;

bool HostLog(int level, int code, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.push_back(std::to_string(level) + "/" + std::to_string(code) + "/" + text);
  return true;
}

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
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("LUMADEX_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
  cacheFolder = dir / "cache";
  std::filesystem::create_directories(cacheFolder);
  bookPath = cacheFolder + "/USERPAB.vcf";
  ASSERT_TRUE(dialogdriver::StartGui());
  {
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.clear();
  }
  engine->Log = HostLog;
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

std::vector<std::string> PabEngineTest::LogLines() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logLines;
}

bool PabEngineTest::LogContains(const std::string& text) {
  for (const std::string& line : LogLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace pabtest
