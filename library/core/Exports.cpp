// The exported functions: each one a thin frame around the session object.
#include "VtrSecurityWrapper.h"

#include "library/core/ConfigDb.h"
#include "library/core/EngineHost.h"
#include "library/core/LocalisedText.h"
#include "library/core/SecurityCore.h"
#include "library/signature/ErrorTexts.h"

extern "C" {

VTR_API int InitSecurityWrapper(void) { return TheApp().InitCore(nullptr, nullptr); }

VTR_API int InitSecurityWrapperW(HWND owner) { return TheApp().InitCore(owner, nullptr); }

VTR_API int InitSecurityWrapperEX(HWND owner, const char* configFile) {
  return TheApp().InitCore(owner, configFile);
}

VTR_API void Unload(void) {
  auto lock = LockSession();
  if (CSecurityCore* core = TheApp().m_pCore) core->Unload();
}

VTR_API void SetHWND(HWND owner) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) core->SetHWND(owner);
}

VTR_API void SetCallback(PseNotifyCallback callback) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) core->SetCallback(callback);
}

VTR_API int CurrentPlugIsEnabled(int category) {
  auto lock = LockSession();
  return StartedCore() ? IsEngineCategoryEnabled(category) : 0;
}

VTR_API void ViewX509VDialog(void) {
  auto lock = LockSession();
  if (CSecurityCore* core = StartedCore()) EngineX509VShowDialog("X509V_ENGINE", core->owner);
}

VTR_API int ShowAddressBook(void) {
  auto lock = LockSession();
  CSecurityCore* core = StartedCore();
  return core ? EngineAbShowAddressBook(nullptr, 0, 0, core->owner) : 1;
}

VTR_API int Wipe(const char* path) {
  auto lock = LockSession();
  return StartedCore() ? EngineWipeFile(nullptr, 0, 0, path, 0, 0) : 1;
}

VTR_API int ReadConfig(const char* section, const char* key, char* buf, int bufSize, int* value, int* locked) {
  return ConfigDbRead(section, key, buf, bufSize, value, locked);
}

VTR_API const char* GetStringRes(int mode, const char* section, const char* key, const char* defaultText,
                                 void* bufOrWindow, int sizeOrFlags) {
  return GetLocalisedString(mode, section, key, defaultText, bufOrWindow, sizeOrFlags);
}

VTR_API int ErrGetString(int code, char* buf, int size) { return CopyErrorText(code, buf, size); }

VTR_API void SafeDeleteCharArray(char* buffer) { delete[] buffer; }

}  // extern "C"
