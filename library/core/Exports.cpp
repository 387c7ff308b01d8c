// The exported functions: each one a thin frame around the session object.
#include "VtrSecurityWrapper.h"

#include "library/core/ConfigDb.h"
#include "library/core/EngineHost.h"
#include "library/core/LocalisedText.h"
#include "library/core/SecurityCore.h"
#include "library/signature/EnvelopeDispatch.h"
#include "library/signature/ErrorTexts.h"
#include "platform/GuiThread.h"

extern "C" {

// Each of the three start entry points goes through InitCore: this one passes neither an owner
// window nor a configuration file, the W form an owner only, the EX form both.
VTR_API int InitSecurityWrapper(void) { return TheApp().InitCore(nullptr, nullptr); }

VTR_API int InitSecurityWrapperW(HWND owner) { return TheApp().InitCore(owner, nullptr); }

VTR_API int InitSecurityWrapperEX(HWND owner, const char* configFile) {
  return TheApp().InitCore(owner, configFile);
}

// The core is read straight from m_pCore rather than through StartedCore. The session lock is
// released at the end of the inner block, so platform::EndOwnGuiThread runs without holding it.
VTR_API void Unload(void) {
  {
    auto lock = LockSession();
    if (CSecurityCore* core = TheApp().m_pCore) core->Unload();
  }
  // The GUI thread the library brought up (for a notice still shown, say) ends with the session,
  // before the program's own end takes Qt down.
  platform::EndOwnGuiThread();
}

// SetHWND and SetCallback do nothing when StartedCore yields no core, so a window or callback set
// before a start is not kept.
VTR_API void SetHWND(HWND owner) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) core->SetHWND(owner);
}

VTR_API void SetCallback(PseNotifyCallback callback) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) core->SetCallback(callback);
}

// The login session. Before a start there is no session: the operations answer as without one.
VTR_API int Login(int flags, const char* engineName, const char* param, const char* pin, const char* dn) {
  // Every session export takes the lock first and holds it for the whole call. Without a core,
  // Login answers 1 while Logout answers 0, so logging out before a start counts as success.
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->Login(flags, engineName, param, pin, dn) : 1;
}

VTR_API int Logout(void) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->Logout() : 0;
}

VTR_API int ChangePwd(const char* oldPwd, const char* newPwd, int kind) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->ChangePwd(oldPwd, newPwd, kind) : 1;
}

VTR_API int GetUserDName(int keyUsage, char* buf, int size) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->GetUserDName(keyUsage, buf, size) : 1;
}

// Without a core both GetLoginTimeout and CurrentPSEHasFunction answer 0.
VTR_API int GetLoginTimeout(void) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->GetLoginTimeout() : 0;
}

VTR_API int CurrentPSEHasFunction(int function) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->CurrentPSEHasFunction(function) : 0;
}

VTR_API int CertRequest(void) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->CertRequest() : 1;
}

VTR_API int InstallCerts(int remove) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->InstallCerts(remove) : 1;
}

VTR_API void ViewUserCertsList(void) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) core->ViewUserCertsList();
}

// The core only gates the call: the answer comes from the engine host, and it is 0 before a start.
VTR_API int CurrentPlugIsEnabled(int category) {
  auto lock = LockSession();
  return StartedCore() ? IsEngineCategoryEnabled(category) : 0;
}

// This dispatch names its engine explicitly, while ShowAddressBook and Wipe pass a null name and
// leave the choice of engine to the dispatcher.
VTR_API void ViewX509VDialog(void) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) EngineX509VShowDialog("X509V_ENGINE", core->owner);
}

VTR_API int ShowAddressBook(void) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? EngineAbShowAddressBook(nullptr, 0, 0, core->owner) : 1;
}

// The started core is only checked here, not passed on; the wipe itself is done by the engine.
VTR_API int Wipe(const char* path) {
  auto lock = LockSession();
  return StartedCore() ? EngineWipeFile(nullptr, 0, 0, path, 0, 0) : 1;
}

VTR_API void ViewProperty(void) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) core->ViewProperty();
}

// Envelopes and XML signatures. Type detection needs no session and answers before a start too.
// The operations that may use the session's keys answer a token that went away as such.
VTR_API int Pkcs7CreateBuffer(const char* inbuff, int inLen, char** outbuff, int* outLen, int op,
                              const char* detachorlist, int detachorlistLen, int ts, int addsign, int withCrl,
                              int smime, int format, char** outxml, int silent) {
  // The whole envelope operation runs under the lock, and its code passes through KeyUseResult
  // before it is returned. Before a start the answer is 1 and the arguments are not read.
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->KeyUseResult(envelope::Pkcs7CreateBuffer(*core, inbuff, inLen, outbuff, outLen, op, detachorlist,
                                                                detachorlistLen, ts, addsign, withCrl, smime, format,
                                                                outxml, silent))
              : 1;
}

VTR_API int Pkcs7CreateFile(const char* inbuff, const char* outbuff, int op, const char* detachorlist, int ts,
                            int addsign, int withCrl, int smime, int format, char** outxml, int silent) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->KeyUseResult(envelope::Pkcs7CreateFile(*core, inbuff, outbuff, op, detachorlist, ts, addsign,
                                                              withCrl, smime, format, outxml, silent))
              : 1;
}

VTR_API int Pkcs7OpenBuffer(const char* inbuff, int inLen, char** outbuff, int* outLen, int onelevel,
                            char** outxml) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->KeyUseResult(envelope::Pkcs7OpenBuffer(*core, inbuff, inLen, outbuff, outLen, onelevel, outxml))
              : 1;
}

VTR_API int Pkcs7OpenFile(const char* inbuff, const char* outbuff, int onelevel, char** outxml) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->KeyUseResult(envelope::Pkcs7OpenFile(*core, inbuff, outbuff, onelevel, outxml)) : 1;
}

// The session lock is still taken, so a type detection waits for any operation already running in
// another thread.
VTR_API int GetFileTypeP7(const char* inbuff, int inLen, int* encoding, int* type, int* detached) {
  auto lock = LockSession();
  return envelope::GetFileTypeP7(inbuff, inLen, encoding, type, detached);
}

// VerifyCert needs a start but gets no core and no KeyUseResult mapping, unlike the signing and
// opening calls.
VTR_API int VerifyCert(const char* cert, int len, char** outxml) {
  auto lock = LockSession();
  return StartedCore() ? envelope::VerifyCert(cert, len, outxml) : 1;
}

// XMLSignCreateFile is XMLSignCreateFileTempl with a null template.
VTR_API int XMLSignCreateFile(const char* inbuff, const char* outbuff, int qualified, int ts, int addsign,
                              int withCrl, char** outxml, int silent) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->KeyUseResult(envelope::XMLSignCreateFileTempl(*core, inbuff, outbuff, nullptr, qualified, ts,
                                                                     addsign, withCrl, outxml, silent))
              : 1;
}

VTR_API int XMLSignCreateFileTempl(const char* inbuff, const char* outbuff, const char* templ, int qualified, int ts,
                                   int addsign, int withCrl, char** outxml, int silent) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? core->KeyUseResult(envelope::XMLSignCreateFileTempl(*core, inbuff, outbuff, templ, qualified, ts,
                                                                     addsign, withCrl, outxml, silent))
              : 1;
}

// XMLSignOpenFile, like VerifyCert, uses a start only as a gate.
VTR_API int XMLSignOpenFile(const char* inbuff, const char* outbuff, char** outxml) {
  auto lock = LockSession();
  return StartedCore() ? envelope::XMLSignOpenFile(inbuff, outbuff, outxml) : 1;
}

// ReadConfig, GetStringRes and ErrGetString take no session lock and check for no start, so they
// answer at any time.
VTR_API int ReadConfig(const char* section, const char* key, char* buf, int bufSize, int* value, int* locked) {
  return ConfigDbRead(section, key, buf, bufSize, value, locked);
}

VTR_API const char* GetStringRes(int mode, const char* section, const char* key, const char* defaultText,
                                 void* bufOrWindow, int sizeOrFlags) {
  return GetLocalisedString(mode, section, key, defaultText, bufOrWindow, sizeOrFlags);
}

VTR_API int ErrGetString(int code, char* buf, int size) { return CopyErrorText(code, buf, size); }

// Buffers the library hands back go through this; the Java entry point Verify frees the report of
// Pkcs7OpenFile with it. A null buffer is allowed, as delete[] on null does nothing.
VTR_API void SafeDeleteCharArray(char* buffer) { delete[] buffer; }

}  // extern "C"
