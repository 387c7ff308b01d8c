// What the login and key-chooser tests share: an installation folder with the login test
// engines, a started session, tokens made for the case, and the session's calls made as the
// exports make them, on a thread of their own when they may open dialogs.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/core/SecurityCore.h"
#include "library/core/tests/engines/TestEngineJournal.h"
#include "library/core/tests/loginengines/LoginTestEngine.h"
#include "library/core/tests/loginengines/TokenFolder.h"
#include "platform/Module.h"
#include "testing/TempDir.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace logintest {

namespace dd = dialogdriver;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class LoginFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::string install = dir / "install";
  TestEngineJournal journal{dir / "journal"};
  std::future<int> pending;

  void SetUp() override {
    Prepare();
    ASSERT_TRUE(dd::StartGui());
  }

  void Prepare() {
    std::filesystem::create_directories(install + "/plugins/other");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("LUMADEX_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    SetLibraryFolderForTesting(install);
  }

  void TearDown() override {
    if (pending.valid()) {
      dd::CloseAllDialogs();
      pending.wait();
    }
    if (TheApp().m_pCore) TheApp().m_pCore->Unload();
    SetLibraryFolderForTesting("");
  }

  void Install(const std::string& module) {
    std::filesystem::copy_file(std::string(LOGIN_TEST_ENGINES_DIR) + "/" + module + ".so",
                               install + "/plugins/" + module + ".so");
  }

  // Starts the session on a configuration with these lines and a log at the debug level.
  void Start(const std::string& lines = "") {
    std::string config = dir / "start.cfg";
    std::ofstream(config, std::ios::binary) << "BaseConfig\\LogFile=" << LogPath() << "\r\nBaseConfig\\LogLevel=4\r\n"
                                            << lines;
    TheApp().InitCore(nullptr, config.c_str());
    ASSERT_NE(StartedCore(), nullptr);
    journal.Take();
  }

  std::string LogPath() const { return dir / "lumadex.log"; }
  std::string LogText() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  CSecurityCore& Core() { return *StartedCore(); }

  TokenFolder Token(const std::string& name) { return TokenFolder(dir / name); }

  // As the export does it: the whole call under the session's lock.
  template <typename F>
  static auto Locked(F f) {
    auto lock = LockSession();
    return f(*StartedCore());
  }

  int Login(int flags, const char* engine, const char* param, const char* pin, const char* dn = nullptr) {
    return Locked([&](CSecurityCore& c) { return c.Login(flags, engine, param, pin, dn); });
  }

  // A call that may show a dialog, on a thread of its own while the test answers the dialog.
  template <typename F>
  void Begin(F f) {
    pending = std::async(std::launch::async, [f] { return Locked(f); });
  }
  void BeginLogin(int flags, const char* engine, std::string param, std::string pin, const char* dn = nullptr) {
    std::string engineName = engine ? engine : "";
    bool named = engine != nullptr;
    Begin([=](CSecurityCore& c) {
      return c.Login(flags, named ? engineName.c_str() : nullptr, param.c_str(), pin.c_str(), dn);
    });
  }
  // The call's result, or -12345 when it does not end in time.
  int Finish(std::chrono::milliseconds timeout = 10s) {
    if (pending.wait_for(lumadex::testsupport::Scaled(timeout)) != std::future_status::ready) return -12345;
    return pending.get();
  }

  // The engine's extra export that raises a token event.
  static LtRaiseEventFn RaiseEvent(const char* engineName) {
    EngineData* engine = FindEngine(engineName, -1, 0);
    return engine ? reinterpret_cast<LtRaiseEventFn>(platform::FindSymbol(engine->module, LT_RAISE_EVENT_EXPORT))
                  : nullptr;
  }

  // The journal's lines of one kind of call.
  Lines Calls(const std::string& what) {
    Lines found;
    for (const std::string& line : journal.Take())
      if (line.find(" " + what) != std::string::npos) found.push_back(line);
    return found;
  }
};

}  // namespace logintest
