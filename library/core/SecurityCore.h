// The library's one session per process, behind every export.
#pragma once
#include <mutex>

#include "VtrSecurityWrapper.h"

class CSecurityCore {
 public:
  CSecurityCore(HWND owner, const char* configFile);
  ~CSecurityCore() = default;
  CSecurityCore(const CSecurityCore&) = delete;
  CSecurityCore& operator=(const CSecurityCore&) = delete;

  void Unload();
  void SetHWND(HWND window);
  void SetCallback(PseNotifyCallback cb);

  unsigned char initialised = 0;
  char engineName[256] = {};
  char loginParam[1024] = {};
  char pin[256] = {};
  char dn[1024] = {};
  int session = -1;
  HWND owner = nullptr;
  PseNotifyCallback callback = nullptr;
};

// The application object: holds the session object once a start export ran.
class CQVSecurityWrapperApp {
 public:
  ~CQVSecurityWrapperApp();
  int InitCore(HWND owner, const char* configFile);
  CSecurityCore* m_pCore = nullptr;
};

CQVSecurityWrapperApp& TheApp();
// The session object when the library is started, else null.
CSecurityCore* StartedCore();

// Every export that reads or changes the session holds this for the length of the call, so calls
// from several threads never overlap on the one session. Recursive: a dialog of one call may
// call back into the library on the same thread.
std::unique_lock<std::recursive_mutex> LockSession();

char* GetCommonDataFilePath(const char* file, char* out, int size);
