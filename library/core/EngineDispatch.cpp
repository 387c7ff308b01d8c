// One small dispatcher per engine table entry: finds the engine, then calls the entry. A missing
// engine, or an engine that left the entry empty, answers as "no engine".
#include <cstdlib>

#include "library/core/EngineHost.h"
#include "library/core/RecipientList.h"

namespace {

template <typename Table>
const Table* TableOf(EngineData* engine) {
  // The engine's untyped table is read as the Table shape that matches the category the engine was
  // found under.
  return engine ? static_cast<const Table*>(engine->functions) : nullptr;
}

template <typename Table>
const Table* TableOf(const char* name, int category) {
  // FindEngine with a category skips engines of other categories and disabled ones; a null name
  // gives the first enabled engine of that category (n 0).
  return TableOf<Table>(FindEngine(name, category, 0));
}

// Both recipient entries hand back a hex list allocated through the host's Malloc.
template <typename Call>
int TakeRecipientList(stack_st_X509* recipients, Call call) {
  // The engine allocates the list through the host's Malloc, which uses malloc, so free releases
  // it; free of a null pointer does nothing.
  char* list = nullptr;
  int length = 0;
  int result = call(&list, &length);
  // The list is decoded only when the engine gave both a pointer and a positive length; the
  // engine's own result is returned whether or not anything was decoded.
  if (length > 0 && list) DecodeRecipientList(list, length, recipients);
  free(list);
  return result;
}

}  // namespace

int EnginePseLogin(HWND owner, const char* name, int* session, PseNotifyCallback callback, const char* pin,
                   const char* param, const char* dn) {
  // Clears the remembered key choice before the engine is looked up, so it is cleared even when no
  // PSE engine answers.
  RememberedKeyChoice() = -1;
  EngineData* engine = FindEngine(name, ENGINE_CAT_PSE, 0);
  auto* t = TableOf<PseFunctions>(engine);
  if (!t || !t->OpenSession) return 1;
  // The owner window is set before OpenSession, so any window the engine opens during login
  // belongs to owner.
  if (engine->SetHWND) engine->SetHWND(owner);
  return t->OpenSession(session, callback, pin, param, dn);
}

int EnginePseLogout(const char* name, int session) {
  RememberedKeyChoice() = -1;
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t || !t->CloseSession) return 1;
  return t->CloseSession(session);
}

int EnginePseEnumCertificates(const char* name, int session, stack_st_X509** certs, stack_st_X509** chain) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t || !t->GetCertList) return 1;
  // The engine fills a local count that is then thrown away; only the certificate stacks reach the
  // caller.
  int count = 0;
  return t->GetCertList(session, &count, certs, chain);
}

int EnginePseLaunchFunction(const char* name, int session, int function, HWND owner, int reserved) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t || !t->LaunchFunction) return 1;
  return t->LaunchFunction(session, function, owner, reserved);
}

int EnginePseGetStorageInfo(const char* name, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t || !t->GetStorageInfo) return 1;
  // The first value is narrowed to int, since the engine takes it as a session.
  return t->GetStorageInfo(static_cast<int>(a), b, c, d);
}

int EnginePseReauthenticate(const char* name, int session, const char* pin) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t || !t->Login) return 1;
  return t->Login(session, 0, pin);
}

int EnginePseSessionStands(const char* name, int session) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t) return 1;
  // No engine answers 1, but an engine without SessionStands answers 0: its session stands until
  // it is closed.
  return t->SessionStands ? t->SessionStands(session) : 0;
}

int EnginePseChangePassword(const char* name, int session, const char* oldPwd, const char* newPwd, int kind) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t || !t->ChangePwd) return 1;
  return t->ChangePwd(session, kind, oldPwd, newPwd);
}

int PseHasFunction(const char* name, int session, int function) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  if (!t || !t->GetOperationName) return 0;
  char* operation = nullptr;
  // The name is only tested for null; the result is 1 exactly when the engine named the function.
  t->GetOperationName(session, function, &operation);
  return operation ? 1 : 0;
}

const rsa_meth_st* EnginePseRsaMethod(const char* name) {
  auto* t = TableOf<PseFunctions>(name, ENGINE_CAT_PSE);
  return t ? t->RsaMethod : nullptr;
}

int IsCrlEngineEnabled(const char* name) {
  EngineData* engine = FindEngine(name, ENGINE_CAT_CRL, 0);
  // FindEngine has already required the engine to be enabled, and IsEnabled is asked once more
  // here; with no engine the answer is 0.
  return engine && engine->IsEnabled ? engine->IsEnabled() : 0;
}

// For the status entries the return code only tells whether an engine answered (0) or not (1); the
// engine's own status goes to *status when that pointer is non-null.
int EngineCrlGetStatus(const char* name, int* status) {
  auto* t = TableOf<CrlFunctions>(name, ENGINE_CAT_CRL);
  if (!t || !t->GetStatus) return 1;
  int s = t->GetStatus();
  if (status) *status = s;
  return 0;
}

int EngineCrlCheck(const char* name, intptr_t r1, intptr_t r2, x509_st* cert, x509_st* issuer,
                   stack_st_X509** responderCerts, int* noCheck, int* reason, EngineTime* revocationTime,
                   EngineTime* thisUpdate, EngineTime* nextUpdate, char** text) {
  auto* t = TableOf<CrlFunctions>(name, ENGINE_CAT_CRL);
  if (!t || !t->Check) return 1;
  return t->Check(r1, r2, cert, issuer, responderCerts, noCheck, reason, revocationTime, thisUpdate, nextUpdate,
                  text);
}

int EngineTssGetStatus(const char* name, int* status) {
  auto* t = TableOf<TssFunctions>(name, ENGINE_CAT_TSS);
  if (!t || !t->GetStatus) return 1;
  int s = t->GetStatus();
  if (status) *status = s;
  return 0;
}

int EngineTssTimeStamp(const char* name, intptr_t r1, intptr_t r2, const void* data, int len, stack_st_X509** certs,
                       pkcs7_st** token, char** text, intptr_t) {
  auto* t = TableOf<TssFunctions>(name, ENGINE_CAT_TSS);
  if (!t || !t->TimeStamp) return 1;
  return t->TimeStamp(r1, r2, data, len, certs, token, text);
}

int EngineTssReserved(const char* name, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f,
                      intptr_t g, intptr_t h) {
  auto* t = TableOf<TssFunctions>(name, ENGINE_CAT_TSS);
  if (!t || !t->Reserved) return 1;
  return t->Reserved(a, b, c, d, e, f, g, h);
}

int EngineX509VShowDialog(const char* name, HWND owner) {
  auto* t = TableOf<X509VFunctions>(name, ENGINE_CAT_X509V);
  if (!t || !t->ShowDialog) return 1;
  // The dialog's own result is dropped; 0 means only that an engine had the entry.
  t->ShowDialog(owner);
  return 0;
}

int EngineX509VVerify(x509_st* cert, EngineTime when, int* accreditation, stack_st_X509** chain,
                      void** revocationInfo, int mode, int* crlEnabled, char** text) {
  // There is no name: the first enabled X509V engine verifies, and both reserved values go to it
  // as 0.
  auto* t = TableOf<X509VFunctions>(nullptr, ENGINE_CAT_X509V);
  if (!t || !t->Verify) return 1;
  return t->Verify(0, 0, cert, when, accreditation, chain, revocationInfo, mode, crlEnabled, text);
}

// The two leading unnamed arguments are dropped; only the path and the two values after it reach
// the engine.
int EngineWipeFile(const char* name, intptr_t, intptr_t, const char* path, intptr_t a, intptr_t b) {
  auto* t = TableOf<WipeFunctions>(name, ENGINE_CAT_WIPE);
  if (!t || !t->WipeFile) return 1;
  return t->WipeFile(path, a, b);
}

int EngineAbShowAddressBook(const char* name, intptr_t, intptr_t, HWND owner) {
  auto* t = TableOf<AddressBookFunctions>(name, ENGINE_CAT_ADDRESSBOOK);
  if (!t || !t->ShowAddressBook) return 1;
  // Like the X509V dialog, the address book's own result is dropped, so 0 only says the entry was
  // there.
  t->ShowAddressBook(owner);
  return 0;
}

int EngineAbSelectRecipients(const char* name, intptr_t, intptr_t, HWND owner, stack_st_X509* recipients) {
  auto* t = TableOf<AddressBookFunctions>(name, ENGINE_CAT_ADDRESSBOOK);
  if (!t || !t->SelectRecipients) return 1;
  return TakeRecipientList(recipients,
                           [&](char** list, int* length) { return t->SelectRecipients(owner, list, length); });
}

int EngineAbFindRecipients(const char* name, intptr_t, intptr_t, const char* names, stack_st_X509* recipients) {
  auto* t = TableOf<AddressBookFunctions>(name, ENGINE_CAT_ADDRESSBOOK);
  if (!t || !t->FindRecipients) return 1;
  return TakeRecipientList(recipients,
                           [&](char** list, int* length) { return t->FindRecipients(names, list, length); });
}

int EngineCertRequest(const char* name, HWND owner, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e,
                      char** answer) {
  auto* t = TableOf<CertRequestFunctions>(name, ENGINE_CAT_CERTREQUEST);
  if (!t || !t->Request) return 1;
  return t->Request(owner, a, b, c, d, e, answer);
}

int EngineXmlGetStatus(const char* name, int* status) {
  auto* t = TableOf<XmlSignFunctions>(name, ENGINE_CAT_XMLSIGN);
  if (!t || !t->GetStatus) return 1;
  int s = t->GetStatus();
  if (status) *status = s;
  return 0;
}

int EngineXmlIsXml(const char* name, const void* in, int len, int* isSigned) {
  auto* t = TableOf<XmlSignFunctions>(name, ENGINE_CAT_XMLSIGN);
  // With no engine this answers 0, as if the data were not XML, unlike the status entries that
  // answer 1.
  if (!t || !t->IsXml) return 0;
  return t->IsXml(in, len, isSigned);
}

int EnginePdfGetStatus(const char* name, int* status) {
  auto* t = TableOf<PdfSignFunctions>(name, ENGINE_CAT_PDFSIGN);
  if (!t || !t->GetStatus) return 1;
  int s = t->GetStatus();
  if (status) *status = s;
  return 0;
}

int EnginePdfSign(const char* name, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f,
                  intptr_t g, intptr_t h, intptr_t i, intptr_t j, intptr_t k, intptr_t l, intptr_t m, intptr_t n) {
  auto* t = TableOf<PdfSignFunctions>(name, ENGINE_CAT_PDFSIGN);
  if (!t || !t->Sign) return 1;
  // The fourteen untyped values are forwarded in the same order, with no checks.
  return t->Sign(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
}

int EnginePdfIsPdf(const char* name, const void* in, int len, int* isSigned) {
  auto* t = TableOf<PdfSignFunctions>(name, ENGINE_CAT_PDFSIGN);
  if (!t || !t->IsPdf) return 0;
  return t->IsPdf(in, len, isSigned);
}

int EnginePdfContext(const char* name, void** context, int free) {
  auto* t = TableOf<PdfSignFunctions>(name, ENGINE_CAT_PDFSIGN);
  if (!t || !t->Context) return 1;
  // The free flag goes to the engine unchanged, so this one entry both obtains and releases a
  // context.
  return t->Context(context, free);
}
