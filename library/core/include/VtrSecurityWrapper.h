/* Lumadex security library: the functions a caller uses.
   Start the library with one of the InitSecurityWrapper functions first and call Unload last.
   Buffers the library returns through a char** are released with SafeDeleteCharArray. */
#ifndef VTR_SECURITY_WRAPPER_H
#define VTR_SECURITY_WRAPPER_H

#include "platform/Hwnd.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VTR_BUILDING_LIBRARY)
#define VTR_API __attribute__((visibility("default")))
#else
#define VTR_API
#endif

/* Token events: 1 token inserted, 2 token removed and session ended, 3 login expired. */
typedef int (*PseNotifyCallback)(int event, const char* engineName, int slot);

/* Start and end */
VTR_API int InitSecurityWrapper(void);
VTR_API int InitSecurityWrapperW(HWND owner);
VTR_API int InitSecurityWrapperEX(HWND owner, const char* configFile);
VTR_API void Unload(void);
VTR_API void SetHWND(HWND owner);
VTR_API void SetCallback(PseNotifyCallback callback);

/* Engines: CurrentPlugIsEnabled answers nonzero when an enabled engine of the category is loaded;
   ShowAddressBook and Wipe answer 1 when no enabled engine of their category is. */
VTR_API int CurrentPlugIsEnabled(int category);
VTR_API void ViewX509VDialog(void);
VTR_API int ShowAddressBook(void);
VTR_API int Wipe(const char* path);

/* Utilities */
VTR_API int ReadConfig(const char* section, const char* key, char* buf, int bufSize, int* value, int* locked);
VTR_API const char* GetStringRes(int mode, const char* section, const char* key, const char* defaultText,
                                 void* bufOrWindow, int sizeOrFlags);
VTR_API int ErrGetString(int code, char* buf, int size);
VTR_API void SafeDeleteCharArray(char* buffer);

#ifdef __cplusplus
}
#endif
#endif
