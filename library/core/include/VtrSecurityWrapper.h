/* Lumadex security library: the functions a caller uses. This header needs no other.
   Start the library with one of the InitSecurityWrapper functions first (they answer 1 when the
   library has started) and call Unload last. The engines in the plugins folder beside the
   library are loaded at the start but begin disabled: switch on those wanted in the
   configuration, for instance with a configuration file given to InitSecurityWrapperEX holding
   the line  Plugins\Pkcs12Plugin\enabled=1  (PKCS#12 files; Pkcs11Plugin for smart cards and
   HSMs), or through ViewProperty.
   Other functions answer 0 on success unless said otherwise below; ErrGetString gives the text
   of any other code.
   Buffers the library returns through a char** are released with SafeDeleteCharArray. */
#ifndef VTR_SECURITY_WRAPPER_H
#define VTR_SECURITY_WRAPPER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The owner window of the library's dialogs: opaque to callers, NULL for none. (The guard is the
   platform layer's, which declares the same handle.) */
#ifndef LUMADEX_PLATFORM_HWND_H
#define LUMADEX_PLATFORM_HWND_H
typedef struct VtrWindow* HWND;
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

/* The login session: one per process. Login opens it on a token engine (flags nonzero on an
   open session: authenticate again); without an engine name the enabled token engine is taken,
   or the user picks one (9999 when none was picked). Key usages: 128 digital signature,
   64 non-repudiation, 32 key encipherment, 65535 any. ChangePwd kind: 0 PIN or password,
   1 PUK, 2 unblock the PIN. CurrentPSEHasFunction: 0 Login, 1 Logout, 2 change PIN,
   3 change PUK, 4 unblock PIN, 5 engine-specific. InstallCerts copies the token's certificates
   into the user's store, or removes them again with remove nonzero. Operations on the session's
   engine answer 1 without a session. */
VTR_API int Login(int flags, const char* engineName, const char* param, const char* pin, const char* dn);
VTR_API int Logout(void);
VTR_API int ChangePwd(const char* oldPwd, const char* newPwd, int kind);
VTR_API int GetUserDName(int keyUsage, char* buf, int size);
VTR_API int GetLoginTimeout(void);
VTR_API int CurrentPSEHasFunction(int function);
VTR_API int CertRequest(void);
VTR_API int InstallCerts(int remove);
/* The session's keys, for looking only. */
VTR_API void ViewUserCertsList(void);

/* Engines: CurrentPlugIsEnabled answers nonzero when an enabled engine of the category is loaded;
   ShowAddressBook and Wipe answer 1 when no enabled engine of their category is. */
VTR_API int CurrentPlugIsEnabled(int category);
VTR_API void ViewX509VDialog(void);
VTR_API int ShowAddressBook(void);
VTR_API int Wipe(const char* path);
/* The configuration dialog, owned by the session's owner window; returns when it closes. */
VTR_API void ViewProperty(void);

/* Envelopes and XML signatures. An input length of 0 or less makes the input a file path; an
   output length of -1 on entry makes *outbuff the path of the output file. Operations
   (op): 0 sign, 1 encrypt, 2 time-stamp token, 3 qualified sign, 4/5 XML and 6/7 PDF signature
   (file form only). Output formats: 1 DER, 2 base64, 3 PEM, 5 m7m (3 and 5 to files only).
   GetFileTypeP7: encoding 1 DER, 2 base64, 3 PEM, 4 Entrust, 5 m7m, time-stamped data or XML,
   6 PDF; type 1 signed, 2 enveloped, 3 time-stamp token, 4 XML, 5 signed XML, 6 PDF, 7 signed
   PDF; detached 1 for a signed envelope without content. */
VTR_API int Pkcs7CreateBuffer(const char* inbuff, int inLen, char** outbuff, int* outLen, int op,
                              const char* detachorlist, int detachorlistLen, int ts, int addsign, int withCrl,
                              int smime, int format, char** outxml, int silent);
VTR_API int Pkcs7CreateFile(const char* inbuff, const char* outbuff, int op, const char* detachorlist, int ts,
                            int addsign, int withCrl, int smime, int format, char** outxml, int silent);
VTR_API int Pkcs7OpenBuffer(const char* inbuff, int inLen, char** outbuff, int* outLen, int onelevel,
                            char** outxml);
VTR_API int Pkcs7OpenFile(const char* inbuff, const char* outbuff, int onelevel, char** outxml);
VTR_API int GetFileTypeP7(const char* inbuff, int inLen, int* encoding, int* type, int* detached);
VTR_API int VerifyCert(const char* cert, int len, char** outxml);
VTR_API int XMLSignCreateFile(const char* inbuff, const char* outbuff, int qualified, int ts, int addsign,
                              int withCrl, char** outxml, int silent);
VTR_API int XMLSignCreateFileTempl(const char* inbuff, const char* outbuff, const char* templ, int qualified, int ts,
                                   int addsign, int withCrl, char** outxml, int silent);
VTR_API int XMLSignOpenFile(const char* inbuff, const char* outbuff, char** outxml);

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
