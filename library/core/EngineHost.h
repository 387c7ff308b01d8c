// The engine host: loads the plug-ins of the folder "plugins" beside the library, keeps them in
// load order, finds them by category and name, and dispatches to their operation tables, so
// that the rest of the library never touches a table directly.
#pragma once
#include <cstdint>

#include "library/core/EngineData.h"

struct stack_st_X509;

// Loading and unloading
int LoadAllEngines(const char* libraryFolder, HWND owner);
// nameOut, when given, receives the engine's name: room for ENGINE_NAME_SIZE characters.
#define ENGINE_NAME_SIZE 20
int AddEngine(const char* name, const char* path, char* nameOut, HWND owner);
EngineData* LoadEngineModule(const char* path, char* nameOut, HWND owner);
void FreeEngineModule(void* module);
void* HostMalloc(void** out, int size);
int UnloadAllEngines();
int RemoveEngine(const char* name);

// Lookups. A negative category takes every engine; otherwise only enabled engines of it.
EngineData* FindEngine(const char* name, int category, int n);
int EngineCount();  // every loaded engine, enabled or not, in load order via FindEngine(nullptr, -1, i)
int IsEngineCategoryEnabled(int category);
// The token choice's room: ListEnabledEngines writes at most ENGINE_LIST_MAX_NAMES names (heap
// copies the caller frees with free()) and ENGINE_LIST_DESCRIPTIONS_SIZE characters of
// descriptions, each followed by ";"; engines that do not fit are left out.
#define ENGINE_LIST_MAX_NAMES 10
#define ENGINE_LIST_DESCRIPTIONS_SIZE 1024
int ListEnabledEngines(int category, char** names, char* descriptions);
void BroadcastEngineHWND(HWND owner);
int SetEngineHWND(const char* name, HWND owner);
void ReloadEngineSettings();

// The key the user last picked in the key chooser; -1 after every login and logout.
int& RememberedKeyChoice();

// Dispatchers: 1 when no (enabled) engine of the category, or of the given name, is loaded.
int EnginePseLogin(HWND owner, const char* name, int* session, PseNotifyCallback callback, const char* pin,
                   const char* param, const char* dn);
int EnginePseLogout(const char* name, int session);
int EnginePseEnumCertificates(const char* name, int session, stack_st_X509** certs, stack_st_X509** chain);
int EnginePseLaunchFunction(const char* name, int session, int function, HWND owner, int reserved);
int EnginePseGetStorageInfo(const char* name, intptr_t a, intptr_t b, intptr_t c, intptr_t d);
int EnginePseReauthenticate(const char* name, int session, const char* pin);
// 0 when the session stands, or the engine has no way to tell; else the engine's code.
int EnginePseSessionStands(const char* name, int session);
int EnginePseChangePassword(const char* name, int session, const char* oldPwd, const char* newPwd, int kind);
int PseHasFunction(const char* name, int session, int function);
const rsa_meth_st* EnginePseRsaMethod(const char* name);

int IsCrlEngineEnabled(const char* name);
int EngineCrlGetStatus(const char* name, int* status);
int EngineCrlCheck(const char* name, intptr_t r1, intptr_t r2, x509_st* cert, x509_st* issuer,
                   stack_st_X509** responderCerts, int* noCheck, int* reason, EngineTime* revocationTime,
                   EngineTime* thisUpdate, EngineTime* nextUpdate, char** text);

int EngineTssGetStatus(const char* name, int* status);
int EngineTssTimeStamp(const char* name, intptr_t r1, intptr_t r2, const void* data, int len, stack_st_X509** certs,
                       pkcs7_st** token, char** text, intptr_t ignored);
int EngineTssReserved(const char* name, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f,
                      intptr_t g, intptr_t h);

int EngineX509VShowDialog(const char* name, HWND owner);
int EngineX509VVerify(x509_st* cert, EngineTime when, int* accreditation, stack_st_X509** chain,
                      void** revocationInfo, int mode, int* crlEnabled, char** text);

int EngineWipeFile(const char* name, intptr_t i1, intptr_t i2, const char* path, intptr_t a, intptr_t b);

int EngineAbShowAddressBook(const char* name, intptr_t i1, intptr_t i2, HWND owner);
int EngineAbSelectRecipients(const char* name, intptr_t i1, intptr_t i2, HWND owner, stack_st_X509* recipients);
int EngineAbFindRecipients(const char* name, intptr_t i1, intptr_t i2, const char* names,
                           stack_st_X509* recipients);

int EngineCertRequest(const char* name, HWND owner, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e,
                      char** answer);

int EngineXmlGetStatus(const char* name, int* status);
int EngineXmlIsXml(const char* name, const void* in, int len, int* isSigned);
int EnginePdfGetStatus(const char* name, int* status);
int EnginePdfSign(const char* name, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f,
                  intptr_t g, intptr_t h, intptr_t i, intptr_t j, intptr_t k, intptr_t l, intptr_t m, intptr_t n);
int EnginePdfIsPdf(const char* name, const void* in, int len, int* isSigned);
int EnginePdfContext(const char* name, void** context, int free);
// The XML sign/verify and PDF sign/verify dispatchers are declared with the envelope operations
// that call them.
