#include "library/core/SecurityCore.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <string>

#include "library/core/BaseConfig.h"
#include "library/core/ConfigDialog.h"
#include "library/core/ConfigDb.h"
#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/OpenSslSetup.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"

namespace {

CQVSecurityWrapperApp app;

std::recursive_mutex& SessionMutex() {
  static std::recursive_mutex m;
  return m;
}

// Loads the file the caller named, or else the first configuration that opens: ConfigDb.cfg,
// else ConfigDbDefault.cfg, else the registry. Both files are looked for in the all-users folder,
// seeded from the library folder. False when the named file could not be read (missing, no
// regular file, larger than any configuration; see ConfigDbLoad): the session then runs on its
// defaults, at once, and nothing may be saved over the settings that file was meant to stand for,
// whose saved copy the user still has.
bool FindConfiguration(const char* configFile) {
  ConfigDb* db = LibraryConfigDb();
  if (configFile && *configFile) {
    ConfigDbSetLoadPath(db, configFile, 0);
    if (ConfigDbLoad(db) == 0) {
      ConfigDbSetSavePath(db, configFile, 0);
      return true;
    }
    ConfigDbSetSavePath(db, nullptr, 0);
    return false;
  }
  std::string main = DataFilePath(4, "ConfigDb.cfg");
  ConfigDbSetLoadPath(db, main.c_str(), 0);
  ConfigDbSetSavePath(db, main.c_str(), 0);
  if (ConfigDbLoad(db) == 0) return true;
  std::string fallback = DataFilePath(4, "ConfigDbDefault.cfg");
  ConfigDbSetLoadPath(db, fallback.c_str(), 0);
  if (ConfigDbLoad(db) == 0) return true;
  ConfigDbSetLoadPath(db, nullptr, 1);
  ConfigDbLoad(db);
  return true;
}

}  // namespace

CQVSecurityWrapperApp& TheApp() { return app; }

CQVSecurityWrapperApp::~CQVSecurityWrapperApp() {
  // As at process detach: the object goes, nothing is unloaded.
  delete m_pCore;
  m_pCore = nullptr;
}

int CQVSecurityWrapperApp::InitCore(HWND owner, const char* configFile) {
  auto lock = LockSession();
  // A second start replaces the session; the first one is unloaded so that its engines are
  // finalised and not loaded twice.
  if (m_pCore) {
    m_pCore->Unload();
    delete m_pCore;
    m_pCore = nullptr;
  }
  m_pCore = new CSecurityCore(owner, configFile);
  return 1;
}

CSecurityCore* StartedCore() {
  CSecurityCore* core = app.m_pCore;
  return core && core->initialised ? core : nullptr;
}

// The thread that holds the session, and how often.
static std::atomic<unsigned long long> sessionOwner{0};
static int sessionDepth = 0;

SessionLock::SessionLock() {
  std::recursive_mutex& m = SessionMutex();
  if (!platform::OnGuiThread()) {
    m.lock();
  } else {
    // The GUI thread may run inside a dialog that the holder waits for (its loop runs our
    // timers and menus): the holder stands still until that dialog ends, so the call goes
    // ahead on the holder's behalf, as a dialog's own call back into the library does.
    platform::WaitServingGuiRequests([&] {
      if (m.try_lock()) return true;
      if (platform::GuiServesThread(sessionOwner.load())) {
        owns_ = false;
        return true;
      }
      return false;
    });
    if (!owns_) return;
  }
  if (sessionDepth++ == 0) sessionOwner = platform::ThreadKey();
}

SessionLock::~SessionLock() {
  if (!owns_) return;
  if (--sessionDepth == 0) sessionOwner = 0;
  SessionMutex().unlock();
  platform::WakeGuiWaiters();
}

SessionLock LockSession() { return SessionLock(); }

CSecurityCore::CSecurityCore(HWND ownerWindow, const char* configFile) {
  ConfigDbClear(LibraryConfigDb());
  initialised = 0;
  StartOpenSsl();
  std::string folder = LibraryFolder();
  const bool mayBeSaved = FindConfiguration(configFile);
  LoadSaveBaseSettings(0);
  // From here on the registry is where changes go; a loaded file is never rewritten. A session
  // on the defaults of an unreadable file keeps every change in memory, its engines' included.
  ConfigDbSetSavePath(LibraryConfigDb(), nullptr, mayBeSaved ? 1 : 0);
  if (!mayBeSaved)
    WriteLog(LOG_LEVEL_ERROR, 0, "File di configurazione %s non leggibile: impostazioni predefinite, non salvate",
             configFile);
  LoadSaveBaseSettings(1);
  // Without a display nobody sees a box: its text must at least reach the log.
  platform::SetHeadlessMessageLog([](const std::string& text, const std::string& caption) {
    WriteLog(LOG_LEVEL_ERROR, 0, "%s: %s", caption.c_str(), text.c_str());
  });
  LoadAllEngines(folder.c_str(), ownerWindow);
  WriteLog(LOG_LEVEL_DEBUG, 0, "Libreria avviata dalla cartella %s", folder.c_str());
  engineName[0] = loginParam[0] = pin[0] = dn[0] = 0;
  session = -1;
  owner = nullptr;
  callback = nullptr;
  initialised = 1;
}

void CSecurityCore::Unload() {
  if (!initialised) return;
  UnloadAllEngines();
  StopOpenSsl();
  ConfigDbFree(LibraryConfigDb());
  OPENSSL_cleanse(pin, sizeof pin);
  initialised = 0;
}

void CSecurityCore::SetHWND(HWND window) {
  owner = window;
  BroadcastEngineHWND(window);
}

void CSecurityCore::SetCallback(PseNotifyCallback cb) { callback = cb; }

void CSecurityCore::ViewProperty() { ShowConfigurationSheet(owner); }

char* GetCommonDataFilePath(const char* file, char* out, int size) {
  if (!out || size <= 0) return out;
  out[0] = 0;
  GetDataFilePath(4, file, out, size);
  return out;
}
