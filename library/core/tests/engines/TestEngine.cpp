// An engine for the host's tests, built once per variant (see CMakeLists.txt). It writes every
// call it receives, with its arguments, as one line to the file $LUMADEX_TEST_ENGINE_JOURNAL.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library/core/EngineData.h"
#include "testing/TestEngineParts.h"

#ifndef TE_INIT_RESULT
// Init's result. A variant may define another value so that the host sees a failing Init.
#define TE_INIT_RESULT 0
#endif

#ifdef TE_HELPER
// Of the library beside the engine.
extern "C" int LumadexHelperAnswer();
#endif

namespace te {

// The one EngineData handed to the host. GiveList and LoadSaveSettings use the service pointers
// that the host fills in it.
EngineData data;
// Returned by IsEnabled and passed to LoadSaveEnabled along with the save flag.
int enabled = 1;
const char* const SECTION = "Plugins\\" TE_TAG;

// Forwards the arguments to WriteJournalLine under TE_TAG, which tells the lines of different
// variants apart in one journal.
void Journal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lumadex::testsupport::WriteJournalLine(TE_TAG, format, args);
  va_end(args);
}

// Lets pointers and integers both print as %llx. The intptr_t form keeps the sign bits, so -1
// prints as ffffffffffffffff.
unsigned long long W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
unsigned long long W(intptr_t v) { return static_cast<unsigned long long>(v); }
// Makes a null string print as "(null)", so journal lines stay readable.
const char* S(const char* s) { return s ? s : "(null)"; }

// The recipient list the address book returns: the file $LUMADEX_TEST_ENGINE_RECIPIENTS,
// handed over through the host's allocator with its closing zero; no file means cancelled.
int GiveList(char** list, int* len) {
  // With no variable set, or a file that cannot be opened, the engine returns 1, which callers
  // read as a cancelled selection.
  const char* path = getenv("LUMADEX_TEST_ENGINE_RECIPIENTS");
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  void* buffer = nullptr;
  // Allocates one byte more than the file for the closing zero. For example, a 10-byte file gives
  // an 11-byte buffer, a zero at index 10, and len 11.
  data.Malloc(&buffer, static_cast<int>(size + 1));
  size_t got = fread(buffer, 1, static_cast<size_t>(size), f);
  fclose(f);
  // The zero goes at got rather than size, so a short read still ends at the bytes actually read.
  static_cast<char*>(buffer)[got] = 0;
  *list = static_cast<char*>(buffer);
  *len = static_cast<int>(got + 1);
  return 0;
}

int Init() {
#ifdef TE_HELPER
  // Journals the helper library's answer, so a test can see that the library beside the engine was
  // loaded and called.
  Journal("Init helper=%d", LumadexHelperAnswer());
#else
  Journal("Init");
#endif
  return TE_INIT_RESULT;
}
void Finalize() { Journal("Finalize"); }
void SetHWND(HWND owner) { Journal("SetHWND %llx", W(owner)); }
EnginePropertyPage* GetPropertyPage() { return nullptr; }
int IsEnabled() { return enabled; }

[[maybe_unused]] void LoadSaveSettings(int save) {
  // The host's services must all be there before its first call.
  bool services = data.module && data.Log && data.Malloc && data.ReadConfig && data.WriteConfig && data.SaveConfig &&
                  data.GetDataFilePath && data.GetStringRes;
  // services=1 only when the module handle and every host service pointer are already set.
  Journal("LoadSaveSettings %d services=%d", save, services ? 1 : 0);
  lumadex::testsupport::LoadSaveEnabled(data, SECTION, save, enabled);
}

// Every entry answers 37, so that a dispatcher that passes the entry's result on is told apart
// from one that answers for itself.
int OpenSession(int* session, PseNotifyCallback callback, const char* pin, const char* param, const char* dn) {
  Journal("OpenSession %llx %llx %s %s %s", W(session), W(reinterpret_cast<void*>(callback)), S(pin), S(param), S(dn));
  // Writes 5, so callers receive a session number that differs from the 37 result.
  if (session) *session = 5;
  return 37;
}
int CloseSession(int session) {
  Journal("CloseSession %d", session);
  return 37;
}
int GetCertList(int session, int* count, stack_st_X509** certs, stack_st_X509** chain) {
  // Journals count as 1 or 0, for present or null, rather than as an address.
  Journal("GetCertList %d count=%d %llx %llx", session, count ? 1 : 0, W(certs), W(chain));
  return 37;
}
int GetStorageInfo(int session, intptr_t a, intptr_t b, intptr_t c) {
  Journal("GetStorageInfo %d %llx %llx %llx", session, W(a), W(b), W(c));
  return 37;
}
int Login(int session, int reserved, const char* pin) {
  Journal("Login %d %d %s", session, reserved, S(pin));
  return 37;
}
int ChangePwd(int session, int kind, const char* oldPwd, const char* newPwd) {
  Journal("ChangePwd %d %d %s %s", session, kind, S(oldPwd), S(newPwd));
  return 37;
}
// The only entry here that writes no journal line.
int SetNotify(intptr_t, intptr_t) { return 37; }
int GetOperationName(int session, int function, char** name) {
  Journal("GetOperationName %d %d", session, function);
  // Static, so the name it hands back stays valid after the return. Function 0 gets "Login" and
  // any other gets null, and this entry returns 0, not 37.
  static char login[] = "Login";
  *name = function == 0 ? login : nullptr;
  return 0;
}
int LaunchFunction(int session, int function, HWND owner, intptr_t reserved) {
  Journal("LaunchFunction %d %d %llx %llx", session, function, W(owner), W(reserved));
  return 37;
}
[[maybe_unused]] const PseFunctions pse = {OpenSession, CloseSession, GetCertList, GetStorageInfo, Login, ChangePwd,
                                           SetNotify,   GetOperationName, LaunchFunction, nullptr, nullptr};

// Each category's status entry returns its own number (2, 3, 8, 9) instead of the shared 37.
int CrlStatus() { return 2; }
int Check(intptr_t r1, intptr_t r2, x509_st* cert, x509_st* issuer, stack_st_X509** responders, int* noCheck,
          int* reason, EngineTime* revoked, EngineTime* thisUpdate, EngineTime* nextUpdate, char** text) {
  Journal("Check %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx", W(r1), W(r2), W(cert), W(issuer),
          W(responders), W(noCheck), W(reason), W(revoked), W(thisUpdate), W(nextUpdate), W(text));
  return 37;
}
[[maybe_unused]] const CrlFunctions crl = {CrlStatus, Check};

int TssStatus() { return 3; }
int TimeStamp(intptr_t r1, intptr_t r2, const void* bytes, int len, stack_st_X509** certs, pkcs7_st** token,
              char** text) {
  // %.*s prints exactly len bytes, so the data needs no closing zero.
  Journal("TimeStamp %llx %llx %.*s %d %llx %llx %llx", W(r1), W(r2), len, static_cast<const char*>(bytes), len,
          W(certs), W(token), W(text));
  return 37;
}
int TssReserved(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g, intptr_t h) {
  Journal("Reserved %llx %llx %llx %llx %llx %llx %llx %llx", W(a), W(b), W(c), W(d), W(e), W(f), W(g), W(h));
  return 37;
}
[[maybe_unused]] const TssFunctions tss = {TssStatus, TimeStamp, TssReserved};

// Fills the first slot of several tables, so a "NotCalled" line shows that the host used that
// slot.
int NotCalled() {
  Journal("NotCalled");
  return 37;
}
int Verify(intptr_t r1, intptr_t r2, x509_st* cert, EngineTime when, int* accreditation, stack_st_X509** chain,
           void** revocationInfo, int mode, int* crlEnabled, char** text) {
  Journal("Verify %llx %llx %llx %lld %llx %llx %llx %d %llx %llx", W(r1), W(r2), W(cert),
          static_cast<long long>(when), W(accreditation), W(chain), W(revocationInfo), mode, W(crlEnabled), W(text));
  return 37;
}
int ShowDialog(HWND owner) {
  Journal("ShowDialog %llx", W(owner));
  return 37;
}
[[maybe_unused]] const X509VFunctions x509v = {NotCalled, Verify, ShowDialog};

int WipeFile(const char* path, intptr_t r1, intptr_t r2) {
  Journal("WipeFile %s %llx %llx", S(path), W(r1), W(r2));
  return 37;
}
[[maybe_unused]] const WipeFunctions wipe = {NotCalled, WipeFile};

int ShowAddressBook(HWND owner) {
  Journal("ShowAddressBook %llx", W(owner));
  return 37;
}
int SelectRecipients(HWND owner, char** list, int* len) {
  Journal("SelectRecipients %llx", W(owner));
  return GiveList(list, len);
}
int FindRecipients(const char* names, char** list, int* len) {
  Journal("FindRecipients %s", S(names));
  return GiveList(list, len);
}
[[maybe_unused]] const AddressBookFunctions addressBook = {NotCalled, ShowAddressBook, SelectRecipients, FindRecipients};

int Request(HWND owner, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, char** answer) {
  Journal("Request %llx %llx %llx %llx %llx %llx %llx", W(owner), W(a), W(b), W(c), W(d), W(e), W(answer));
  return 37;
}
[[maybe_unused]] const CertRequestFunctions certRequest = {NotCalled, Request};

int XmlStatus() { return 8; }
int IsXml(const void* in, int len, int* isSigned) {
  Journal("IsXml %.*s %d", len, static_cast<const char*>(in), len);
  if (isSigned) *isSigned = 1;
  return 37;
}
[[maybe_unused]] const XmlSignFunctions xml = {XmlStatus, nullptr, nullptr, IsXml};

int PdfStatus() { return 9; }
int IsPdf(const void* in, int len, int* isSigned) {
  Journal("IsPdf %.*s %d", len, static_cast<const char*>(in), len);
  if (isSigned) *isSigned = 1;
  return 37;
}
int Context(void** context, int free) {
  Journal("Context %llx %d", W(context), free);
  return 37;
}
int PdfSign(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g, intptr_t h,
            intptr_t i, intptr_t j, intptr_t k, intptr_t l, intptr_t m, intptr_t n) {
  Journal("Sign %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx", W(a), W(b), W(c), W(d), W(e),
          W(f), W(g), W(h), W(i), W(j), W(k), W(l), W(m), W(n));
  return 37;
}
[[maybe_unused]] const PdfSignFunctions pdf = {PdfStatus, PdfSign, nullptr, nullptr, IsPdf, Context};

// Picks the table by the category this variant was built with; an unknown category leaves
// functions null.
const void* Table() {
  switch (TE_CATEGORY) {
    case ENGINE_CAT_PSE: return &pse;
    case ENGINE_CAT_CRL: return &crl;
    case ENGINE_CAT_TSS: return &tss;
    case ENGINE_CAT_X509V: return &x509v;
    case ENGINE_CAT_WIPE: return &wipe;
    case ENGINE_CAT_ADDRESSBOOK: return &addressBook;
    case ENGINE_CAT_CERTREQUEST: return &certRequest;
    case ENGINE_CAT_XMLSIGN: return &xml;
    case ENGINE_CAT_PDFSIGN: return &pdf;
    default: return nullptr;
  }
}

}  // namespace te

#ifndef TE_NO_EXPORT
extern "C" __attribute__((visibility("default"))) EngineData* Get_EngineData(void) {
  // Journals before anything else, so even the null-data variant shows that it was asked.
  te::Journal("Get_EngineData");
#ifdef TE_NULL_DATA
  // Returns no data at all and leaves te::data unfilled.
  return nullptr;
#else
#ifdef TE_NULL_NAME
  // Leaves the name null while every other field is filled.
  te::data.name = nullptr;
#else
  te::data.name = TE_NAME;
#endif
  te::data.description = "Motore di prova " TE_TAG;
  te::data.number = "99";
  te::data.version = "1.0.0.0";
  te::data.category = TE_CATEGORY;
  te::data.functions = te::Table();
  te::data.Init = te::Init;
  te::data.Finalize = te::Finalize;
  te::data.SetHWND = te::SetHWND;
  te::data.GetPropertyPage = te::GetPropertyPage;
  te::data.IsEnabled = te::IsEnabled;
#ifndef TE_NO_SETTINGS
  // Without this line, LoadSaveSettings stays as te::data holds it, and the settings calls are not
  // offered to the host.
  te::data.LoadSaveSettings = te::LoadSaveSettings;
#endif
  return &te::data;
#endif
}
#endif
