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
  // The configuration dialog, owned by the session's owner window; returns when it closes.
  void ViewProperty();
  // The login session (LoginSession.cpp). Login: 0, 9999 when no token engine was chosen, 11118
  // when one was to be chosen and there is no display to ask on, or the engine's result; the
  // operations on the session's engine answer 1 without a session. A failed renewal (flags) leaves
  // a session that a later login does not take again as it is.
  int Login(int flags, const char* name, const char* param, const char* pinText, const char* dnText);
  int Logout();
  // The result of an operation that may have used the session's keys: a failure whose reason the
  // token engine raised (TokenFailure.h) answers with the engine's code instead, and a token or
  // token session that went away (11115, 11110) ends the session, so that the next login opens a
  // new one. So does any other such failure after which the engine says that the session no
  // longer stands (its login failed: a PIN locked, a login refused).
  int KeyUseResult(int result);
  int ChangePwd(const char* oldPwd, const char* newPwd, int kind);
  int GetUserDName(int keyUsage, char* buf, int size);
  int GetLoginTimeout();
  int CurrentPSEHasFunction(int function);
  int CertRequest();
  int InstallCerts(int remove);
  // The session's keys, for looking only (CertificateDialogs.cpp).
  void ViewUserCertsList();

  unsigned char initialised = 0;
  char engineName[256] = {};
  char loginParam[1024] = {};
  // A keyed digest of the PIN given at login, never the PIN itself; empty when none was given.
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
// call back into the library on the same thread. On the GUI thread the wait keeps running the
// dialogs that other threads' calls ask for, or a holder waiting for its dialog would never
// let go.
class SessionLock {
 public:
  SessionLock();
  ~SessionLock();
  SessionLock(SessionLock&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  SessionLock& operator=(SessionLock&&) = delete;

 private:
  bool owns_ = true;
};
SessionLock LockSession();

char* GetCommonDataFilePath(const char* file, char* out, int size);
