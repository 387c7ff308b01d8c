// The descriptor an engine plug-in returns from Get_EngineData, and the operation tables of the
// nine engine categories. Shared by the library and every engine.
#pragma once
#include <cstdint>

#include "VtrSecurityWrapper.h"  // HWND, PseNotifyCallback

class QWidget;
struct x509_st;
struct stack_st_X509;
struct pkcs7_st;
struct rsa_meth_st;
struct evp_pkey_st;
struct stack_st;

enum EngineCategory {
  ENGINE_CAT_PSE = 1,
  ENGINE_CAT_CRL = 2,
  ENGINE_CAT_TSS = 3,
  ENGINE_CAT_X509V = 4,
  ENGINE_CAT_WIPE = 5,
  ENGINE_CAT_ADDRESSBOOK = 6,
  ENGINE_CAT_CERTREQUEST = 7,
  ENGINE_CAT_XMLSIGN = 8,
  ENGINE_CAT_PDFSIGN = 9,
};

// Token events of PseNotifyCallback.
#define PSE_EVENT_INSERTED 1
#define PSE_EVENT_REMOVED 2
#define PSE_EVENT_LOGIN_EXPIRED 3

// An engine's configuration page, shown by the library's configuration sheet, all on the GUI
// thread. Create builds the widget filled from the engine's settings; cancelling the sheet
// replaces the page with a fresh one. Apply runs when the user leaves the page or the sheet is
// applied or closed: a changed page asks whether to keep the edits and stores them on yes;
// answering 0 keeps the user on the page. The page tells the sheet about unsaved edits through
// QWidget::setWindowModified (a ModifiedChange event). The record and its title belong to the
// engine and live as long as the engine is loaded.
struct EnginePropertyPage {
  const char* title;
  QWidget* (*Create)(QWidget* parent);
  int (*Apply)(QWidget* page);
};

// 64-bit times: seconds since 1970-01-01 UTC.
typedef int64_t EngineTime;

struct PseFunctions {
  int (*OpenSession)(int* session, PseNotifyCallback callback, const char* pin, const char* param, const char* dn);
  int (*CloseSession)(int session);
  int (*GetCertList)(int session, int* count, stack_st_X509** certs, stack_st_X509** chain);
  int (*GetStorageInfo)(int session, intptr_t a, intptr_t b, intptr_t c);
  int (*Login)(int session, int reserved, const char* pin);
  int (*ChangePwd)(int session, int kind, const char* oldPwd, const char* newPwd);
  int (*SetNotify)(intptr_t a, intptr_t b);
  int (*GetOperationName)(int session, int function, char** name);
  int (*LaunchFunction)(int session, int function, HWND owner, intptr_t reserved);
  const rsa_meth_st* RsaMethod;
  // Optional: 0 while the session still stands (its token and the token's session are there),
  // else the engine's code for what went away. Asks for no PIN. An engine that leaves it empty
  // has sessions that stand until they are closed.
  int (*SessionStands)(int session);
};

struct CrlFunctions {
  int (*GetStatus)(void);
  int (*Check)(intptr_t r1, intptr_t r2, x509_st* cert, x509_st* issuer, stack_st_X509** responderCerts,
               int* noCheck, int* reason, EngineTime* revocationTime, EngineTime* thisUpdate,
               EngineTime* nextUpdate, char** text);
};

struct TssFunctions {
  int (*GetStatus)(void);
  int (*TimeStamp)(intptr_t r1, intptr_t r2, const void* data, int len, stack_st_X509** certs, pkcs7_st** token,
                   char** text);
  int (*Reserved)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
};

struct X509VFunctions {
  int (*Reserved)(void);
  int (*Verify)(intptr_t r1, intptr_t r2, x509_st* cert, EngineTime when, int* accreditation, stack_st_X509** chain,
                void** revocationInfo, int mode, int* crlEnabled, char** text);
  int (*ShowDialog)(HWND owner);
};

struct WipeFunctions {
  int (*Reserved)(void);
  int (*WipeFile)(const char* path, intptr_t r1, intptr_t r2);
};

struct AddressBookFunctions {
  int (*GetStatus)(void);
  int (*ShowAddressBook)(HWND owner);
  int (*SelectRecipients)(HWND owner, char** list, int* len);
  int (*FindRecipients)(const char* names, char** list, int* len);
};

struct CertRequestFunctions {
  int (*Reserved)(void);
  int (*Request)(HWND owner, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, char** answer);
};

// XML signature engines (outside the system): the library calls them as the envelope
// operations describe; the signatures below are the whole contract.
//
// What XmlSignFunctions::Verify reports: a list of document records, each with its signers and
// its nested documents. Lists are OpenSSL stacks (OPENSSL_STACK) of record pointers. Everything
// stays the engine's; the library reads it before its next call into the engine.
struct XmlSignerRecord {
  int resultCode;
  int reserved;
  const char* text;
  x509_st* certificate;  // null when the engine found none
};

struct XmlDocumentRecord {
  char label[1024];
  int xmlKind;
  int errorCode;
  int warningCode;
  stack_st* signers;    // XmlSignerRecord*, or null
  stack_st* documents;  // nested XmlDocumentRecord*, or null
};

struct XmlSignFunctions {
  int (*GetStatus)(void);
  // Signs the file in (inLen -1) into the file whose path *out holds (*outLen is -1 on entry),
  // with the template file templ (templLen -1). key is the certificate's key object, which
  // carries the token's private-key method. The library passes flags 16 and reserved 0.
  int (*Sign)(x509_st* cert, evp_pkey_st* key, const char* in, int inLen, char** out, int* outLen,
              const char* templ, int templLen, int flags, int* result, intptr_t reserved);
  int (*Verify)(const char* in, int len, stack_st** documents, intptr_t reserved);
  int (*IsXml)(const void* in, int len, int* isSigned);
};

// PDF signature engines (outside the system). The digest and the label that SignPhase hands
// out belong to the context and live until it is freed; the names text and the certificate DER
// that Verify hands out come from malloc and the library frees them.
struct PdfSignFunctions {
  int (*GetStatus)(void);
  int (*Sign)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
              intptr_t, intptr_t, intptr_t, intptr_t);  // the library never calls it
  int (*SignPhase)(const char* in, const char* out, void* context, int mode, const unsigned char* signature,
                   int signatureLen, const unsigned char* digestIn, int digestInLen, unsigned char** digest,
                   int* digestLen, const unsigned char* certDer, int certDerLen, int page, int x1, int y1, int x2,
                   int y2, int flags, const char* text, int reserved, char** label);
  // Verifies the signature called name (null: the first one, and then *names receives every
  // signature's name, each followed by ";").
  int (*Verify)(const char* in, const char* name, void* context, char** names, unsigned char** certDer,
                int* certDerLen, int* reserved1, int* errorFlag, int* wholeDocument, int* revision, int* revisions,
                int* reserved2, int* reserved3);
  int (*IsPdf)(const void* in, int len, int* isSigned);
  int (*Context)(void** context, int free);
};

struct EngineData {
  const char* name;
  const char* description;
  intptr_t reserved2;
  const char* number;
  const char* version;
  void* module;  // written by the host
  int category;
  const void* functions;
  int (*Init)(void);
  void (*Finalize)(void);
  void (*SetHWND)(HWND owner);
  EnginePropertyPage* (*GetPropertyPage)(void);
  int (*IsEnabled)(void);
  // Host services, written by the host before its first call into the engine.
  bool (*Log)(int level, int code, const char* format, ...);
  // Nonzero when whoever waits for the call running on the calling thread has given it up: an
  // engine's wait on a network peer asks it and ends at once (engines/common/NetworkWait.h).
  int (*CallAbandoned)(void);
  intptr_t reserved15;
  void* (*Malloc)(void** out, int size);
  int (*ReadConfig)(const char* section, const char* key, char* buf, int bufSize, int* value, int* locked);
  int (*WriteConfig)(const char* section, const char* key, const char* text, int value);
  int (*SaveConfig)(void);
  void (*LoadSaveSettings)(int save);  // optional
  int (*GetDataFilePath)(int kind, const char* file, char* out, int outSize);
  const char* (*GetStringRes)(int mode, const char* section, const char* key, const char* defaultText,
                              void* bufOrWindow, int sizeOrFlags);
};

// The one export that makes a shared object an engine.
typedef EngineData* (*GetEngineDataFn)(void);
#define GET_ENGINE_DATA_EXPORT "Get_EngineData"
