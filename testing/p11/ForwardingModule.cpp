// A PKCS#11 module for tests: one slot that stands for a card in a PC/SC reader, whose token is
// a token of another module (SoftHSM2). The slot's description is the reader's name and its token
// is there while pcscd reports a card in the reader: a card that goes away ends the sessions opened
// on it, and a call on the slot then answers CKR_DEVICE_REMOVED (CKR_SESSION_HANDLE_INVALID
// after a new card), as a card's own module does. Like a card it locks the user's PIN after a
// number of wrong ones, until the PUK sets a new one.
//
// Set up through the environment, read by C_Initialize:
//   P11FWD_MODULE     the module that holds the token (default SoftHSM2's)
//   P11FWD_READER     the PC/SC reader's name (required)
//   P11FWD_TOKEN      the token's label in that module (required)
//   P11FWD_SLOT       the slot id this module reports (default 1)
//   P11FWD_PIN_TRIES  wrong PINs before the PIN locks (default 3; 0 never)
//   P11FWD_FAIL       the name of one function that answers CKR_GENERAL_ERROR (P11Fwd_Fail
//                     names another one, or none, while the module runs)
// P11Fwd_LockPin locks the PIN while the module runs, as wrong PINs typed elsewhere do.
// Tests reach the functions P11Fwd_* through ForwardingModuleHooks (P11Peers.h).
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Exported with C linkage and default visibility, so a loader's dlsym finds C_GetFunctionList and
// the P11Fwd_* hooks by their plain names whatever the build's default visibility is.
#define FWD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Loaded when P11FWD_MODULE is unset or empty.
constexpr const char* DEFAULT_TARGET = "/usr/lib/softhsm/libsofthsm2.so";

// The module's whole state. The mutex guards it from the PKCS#11 calls and the hooks, and changed
// wakes both a held C_Sign and P11Fwd_WaitSignHeld.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool initialised = false;
  // True only when the target's C_Initialize returned CKR_OK. Shutdown then finalizes the target
  // only if this module started it; a target that was already initialised stays running for
  // whoever started it.
  bool targetStartedHere = false;
  void* targetHandle = nullptr;
  CK_FUNCTION_LIST_PTR target = nullptr;
  // The target's slot whose token label matches P11FWD_TOKEN; every slot call on slotId is sent to
  // this slot.
  CK_SLOT_ID targetSlot = 0;
  CK_SLOT_ID slotId = 1;
  std::string reader;
  SCARDCONTEXT pcsc = 0;
  // Set by a successful C_OpenSession, cleared by DropSessions and Shutdown; it says whether the
  // target has sessions to close when the card goes.
  bool sessionsOpen = false;
  DWORD cardAtOpen = 0;  // pcscd's event counter of the reader when the sessions were opened
  int pinTries = 3;
  // Consecutive incorrect user PINs since the last good login, C_InitPIN or C_Initialize.
  int wrongPins = 0;
  bool pinLocked = false;
  // Name of the one function, such as "C_Login", that Enter fails with CKR_GENERAL_ERROR.
  std::string failing;
  // holdSign parks signing calls; signHeld is true while one is parked, so a test knows when to
  // act.
  bool holdSign = false;
  bool signHeld = false;
  // Calls per function name, counted before any check; never cleared, so counts survive C_Finalize
  // and a new C_Initialize.
  std::map<std::string, unsigned long> calls;
};

// Gone with the module when the engine unloads it, after C_Finalize.
State& S() {
  // A function-local static, built on first use, so even C_GetFunctionList before C_Initialize
  // finds it.
  static State state;
  return state;
}

// An empty variable counts as unset: P11FWD_SLOT="" gives "1", as no P11FWD_SLOT does.
std::string Env(const char* name, const char* fallback = "") {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

// Counts before anything can reject the call, so calls answered CKR_CRYPTOKI_NOT_INITIALIZED or a
// forced failure are counted too.
void Count(const char* function) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ++S().calls[function];
}

// Shared entry check: count, then not-initialised, then the forced failure. C_Initialize and
// C_GetFunctionList skip it, since they must work before initialisation.
CK_RV Enter(const char* function) {
  Count(function);
  std::lock_guard<std::mutex> guard(S().mutex);
  if (!S().initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return S().failing == function ? CKR_GENERAL_ERROR : CKR_OK;
}

// Whether pcscd has a card in the reader; counter receives the reader's event counter.
bool CardPresent(DWORD* counter) {
  // With SCARD_STATE_UNAWARE and a zero time-out pcscd answers the reader's current state at once
  // instead of waiting for a change.
  SCARD_READERSTATE state = {};
  state.szReader = S().reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  // On a PC/SC error the card counts as absent and counter is left as it was.
  if (SCardGetStatusChange(S().pcsc, 0, &state, 1) != SCARD_S_SUCCESS) return false;
  *counter = state.dwEventState >> 16;
  // pcsc-lite keeps the reader's card-event count in the upper 16 bits of dwEventState; a card
  // that is present but mute counts as absent.
  return (state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE);
}

// Closes only sessions this module opened, and clears the flag either way, so a second call does
// nothing.
void DropSessions() {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (S().sessionsOpen) S().target->C_CloseAllSessions(S().targetSlot);
  S().sessionsOpen = false;
}

// For calls on sessions: the card that the sessions were opened on must still be there.
CK_RV CheckCard() {
  // Absence is checked first: a removed card answers CKR_DEVICE_REMOVED even when no session was
  // ever opened.
  DWORD counter = 0;
  if (!CardPresent(&counter)) {
    DropSessions();
    return CKR_DEVICE_REMOVED;
  }
  bool replaced;
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    // A changed counter means another card came in since the sessions opened: opened at count 4
    // and now at 6, 6 != 4, so they are dropped. With sessionsOpen then false, later calls pass
    // this check and reach the target, which answers for the handles it already closed.
    replaced = S().sessionsOpen && counter != S().cardAtOpen;
  }
  if (replaced) {
    DropSessions();
    return CKR_SESSION_HANDLE_INVALID;
  }
  return CKR_OK;
}

// Only the one configured slot id is accepted.
CK_RV CheckSlot(CK_SLOT_ID id) { return id == S().slotId ? CKR_OK : CKR_SLOT_ID_INVALID; }

// PKCS#11 text fields are blank-padded, not NUL-terminated: a 10-character reader name in the
// 64-byte slotDescription is followed by 54 spaces, and a longer text is cut at the field's size.
void Pad(unsigned char* field, size_t size, const std::string& text) {
  memset(field, ' ', size);
  memcpy(field, text.data(), std::min(size, text.size()));
}

// Strips trailing blanks and NULs, so a padded 32-byte token label compares equal to the plain
// P11FWD_TOKEN text.
std::string Trimmed(const unsigned char* field, size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
  return text;
}

// The usual two-call query: first the number of slots with a token, then their ids. The first
// token whose label matches wins.
bool FindTargetSlot(const std::string& label) {
  CK_FUNCTION_LIST_PTR t = S().target;
  CK_ULONG count = 0;
  if (t->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return false;
  std::vector<CK_SLOT_ID> ids(count);
  if (t->C_GetSlotList(CK_TRUE, ids.data(), &count) != CKR_OK) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO token = {};
    if (t->C_GetTokenInfo(ids[i], &token) == CKR_OK && Trimmed(token.label, sizeof token.label) == label) {
      S().targetSlot = ids[i];
      return true;
    }
  }
  return false;
}

// Gives back what C_Initialize took, in reverse order, and resets the fields so a later
// C_Initialize can start again; PIN state is reset by C_Initialize instead.
void Shutdown() {
  State& s = S();
  if (s.targetStartedHere && s.target) s.target->C_Finalize(nullptr);
  if (s.targetHandle) dlclose(s.targetHandle);
  if (s.pcsc) SCardReleaseContext(s.pcsc);
  s.targetHandle = nullptr;
  s.target = nullptr;
  s.pcsc = 0;
  s.targetStartedHere = false;
  s.initialised = false;
  s.sessionsOpen = false;
}

// Counts directly instead of through Enter, which would reject every call before initialisation.
CK_RV Fwd_Initialize(void* args) {
  Count("C_Initialize");
  State& s = S();
  if (s.initialised) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // The forced failure is read again at each C_Initialize, replacing any name set through
  // P11Fwd_Fail.
  s.failing = Env("P11FWD_FAIL");
  if (s.failing == "C_Initialize") return CKR_GENERAL_ERROR;
  s.reader = Env("P11FWD_READER");
  const std::string label = Env("P11FWD_TOKEN");
  // A value that is not a number gives slot id 0.
  s.slotId = strtoul(Env("P11FWD_SLOT", "1").c_str(), nullptr, 10);
  s.pinTries = atoi(Env("P11FWD_PIN_TRIES", "3").c_str());
  s.wrongPins = 0;
  s.pinLocked = false;
  // Both settings are checked before anything is loaded, so this failure leaves nothing to undo.
  if (s.reader.empty() || label.empty()) return CKR_ARGUMENTS_BAD;
  // RTLD_LOCAL keeps the target's symbols, its own C_GetFunctionList among them, out of the global
  // namespace.
  s.targetHandle = dlopen(Env("P11FWD_MODULE", DEFAULT_TARGET).c_str(), RTLD_NOW | RTLD_LOCAL);
  auto getList = s.targetHandle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(s.targetHandle, "C_GetFunctionList"))
                                : nullptr;
  if (!getList || getList(&s.target) != CKR_OK) {
    Shutdown();
    return CKR_DEVICE_ERROR;
  }
  // The caller's initialise arguments are passed to the target unchanged.
  CK_RV rv = s.target->C_Initialize(args);
  s.targetStartedHere = rv == CKR_OK;
  // CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted: the target is already running in this process,
  // and targetStartedHere stays false so Shutdown will not finalize it.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    Shutdown();
    return rv;
  }
  // The token must be found before the PC/SC context is made; either failure unwinds everything
  // loaded so far.
  if (!FindTargetSlot(label) || SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &s.pcsc) != SCARD_S_SUCCESS) {
    Shutdown();
    return CKR_DEVICE_ERROR;
  }
  // Set last, so Enter turns calls away until every part is ready.
  s.initialised = true;
  return CKR_OK;
}

CK_RV Fwd_Finalize(void* reserved) {
  // Through Enter, so a forced C_Finalize failure or an uninitialised module answers before
  // anything is released; reserved is not looked at.
  CK_RV rv = Enter("C_Finalize");
  if (rv != CKR_OK) return rv;
  Shutdown();
  return CKR_OK;
}

CK_RV Fwd_GetInfo(CK_INFO_PTR info) {
  CK_RV rv = Enter("C_GetInfo");
  // The target's library information is passed on as it is.
  return rv != CKR_OK ? rv : S().target->C_GetInfo(info);
}

// Declared ahead because functionList names it and its body returns functionList.
CK_RV Fwd_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

CK_RV Fwd_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  CK_RV rv = Enter("C_GetSlotList");
  if (rv != CKR_OK) return rv;
  DWORD counter = 0;
  // With tokenPresent false the slot is always listed; with it true only while pcscd reports a
  // card, so no card gives a count of 0 and CKR_OK.
  const CK_ULONG slots = !tokenPresent || CardPresent(&counter) ? 1 : 0;
  if (!list) {
    *count = slots;
    return CKR_OK;
  }
  // A caller's buffer of 0 entries while a card is in gives CKR_BUFFER_TOO_SMALL and a count of 1.
  if (*count < slots) {
    *count = slots;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (slots) list[0] = S().slotId;
  *count = slots;
  return CKR_OK;
}

CK_RV Fwd_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  CK_RV rv = Enter("C_GetSlotInfo");
  if (rv == CKR_OK) rv = CheckSlot(id);
  if (rv != CKR_OK) return rv;
  DWORD counter = 0;
  *info = {};
  Pad(info->slotDescription, sizeof info->slotDescription, S().reader);
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Lumadex test");
  // Token presence comes from pcscd, not from the target, so the slot looks empty as soon as the
  // card goes.
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (CardPresent(&counter) ? CKF_TOKEN_PRESENT : 0);
  return CKR_OK;
}

CK_RV Fwd_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = Enter("C_GetTokenInfo");
  if (rv == CKR_OK) rv = CheckSlot(id);
  DWORD counter = 0;
  // No card gives CKR_TOKEN_NOT_PRESENT without asking the target.
  if (rv == CKR_OK && !CardPresent(&counter)) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv == CKR_OK) rv = S().target->C_GetTokenInfo(S().targetSlot, info);
  std::lock_guard<std::mutex> guard(S().mutex);
  // A PIN locked here is added to the target's own flags; info is touched only on success.
  if (rv == CKR_OK && S().pinLocked) info->flags |= CKF_USER_PIN_LOCKED;
  return rv;
}

// Answered without Enter, so these calls are not counted and work even before initialisation;
// C_InitToken does the same.
CK_RV Fwd_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, void*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV Fwd_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  CK_RV rv = Enter("C_GetMechanismList");
  if (rv == CKR_OK) rv = CheckSlot(id);
  // Mechanism calls go to the target's slot without a card check, so they answer even while pcscd
  // reports no card.
  return rv != CKR_OK ? rv : S().target->C_GetMechanismList(S().targetSlot, list, count);
}

CK_RV Fwd_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  CK_RV rv = Enter("C_GetMechanismInfo");
  if (rv == CKR_OK) rv = CheckSlot(id);
  return rv != CKR_OK ? rv : S().target->C_GetMechanismInfo(S().targetSlot, type, info);
}

CK_RV Fwd_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV Fwd_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE_PTR session) {
  // Session handles are the target's own, so every later session call passes them straight
  // through.
  CK_RV rv = Enter("C_OpenSession");
  if (rv == CKR_OK) rv = CheckSlot(id);
  if (rv != CKR_OK) return rv;
  DWORD counter = 0;
  // Opening needs a card; the counter read here identifies that card.
  if (!CardPresent(&counter)) return CKR_TOKEN_NOT_PRESENT;
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Sessions of an earlier card are gone with it.
    if (S().sessionsOpen && counter != S().cardAtOpen) S().target->C_CloseAllSessions(S().targetSlot);
  }
  // Opened with the mutex free, as the target may take its time.
  rv = S().target->C_OpenSession(S().targetSlot, flags, application, notify, session);
  if (rv == CKR_OK) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // Remembers the card the sessions belong to, for CheckCard.
    S().sessionsOpen = true;
    S().cardAtOpen = counter;
  }
  return rv;
}

CK_RV Fwd_CloseAllSessions(CK_SLOT_ID id) {
  CK_RV rv = Enter("C_CloseAllSessions");
  if (rv == CKR_OK) rv = CheckSlot(id);
  if (rv != CKR_OK) return rv;
  // Closes the target's sessions only if this module opened some; otherwise just answers CKR_OK.
  DropSessions();
  return CKR_OK;
}

// Only CKU_USER logins are counted and locked; a security-officer login with the PUK passes, so
// C_InitPIN can unlock.
CK_RV Fwd_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  CK_RV rv = Enter("C_Login");
  // A removed or replaced card answers before any PIN is checked, so it does not count as a wrong
  // PIN.
  if (rv == CKR_OK) rv = CheckCard();
  if (rv != CKR_OK) return rv;
  if (user == CKU_USER) {
    std::lock_guard<std::mutex> guard(S().mutex);
    // A locked PIN never reaches the target.
    if (S().pinLocked) return CKR_PIN_LOCKED;
  }
  rv = S().target->C_Login(session, user, pin, length);
  if (user == CKU_USER) {
    std::lock_guard<std::mutex> guard(S().mutex);
    if (rv == CKR_OK) {
      S().wrongPins = 0;
    } else if (rv == CKR_PIN_INCORRECT && S().pinTries > 0 && ++S().wrongPins >= S().pinTries) {
      S().pinLocked = true;
      rv = CKR_PIN_LOCKED;
    }
  }
  return rv;
}

CK_RV Fwd_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  CK_RV rv = Enter("C_InitPIN");
  if (rv == CKR_OK) rv = CheckCard();
  // Forwarded; success clears both the count and the lock.
  if (rv == CKR_OK) rv = S().target->C_InitPIN(session, pin, length);
  if (rv == CKR_OK) {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().wrongPins = 0;
    S().pinLocked = false;
  }
  return rv;
}

CK_RV Fwd_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength) {
  CK_RV rv = Enter("C_Sign");
  if (rv != CKR_OK) return rv;
  // Only the call with a signature buffer is held; a size query with a null buffer passes.
  if (signature) {
    std::unique_lock<std::mutex> lock(S().mutex);
    if (S().holdSign) {
      // Announces the hold, then waits with the mutex released until P11Fwd_HoldSign(0).
      S().signHeld = true;
      S().changed.notify_all();
      S().changed.wait(lock, [] { return !S().holdSign; });
      S().signHeld = false;
    }
  }
  // The card is checked after the hold, so a card removed while the call was held is seen.
  rv = CheckCard();
  return rv != CKR_OK ? rv : S().target->C_Sign(session, data, length, signature, signatureLength);
}

// Calls on sessions that go to the token as they are, once the card is known to be there.
#define FORWARD(name, params, args)    \
  CK_RV Fwd_##name params {            \
    CK_RV rv = Enter("C_" #name);      \
    if (rv == CKR_OK) rv = CheckCard(); \
    return rv != CKR_OK ? rv : S().target->C_##name args; \
  }

// Each of these counts under its C_ name, passes the card check, then forwards with the same
// arguments; C_SetPIN leaves the lockout state alone.
FORWARD(SetPIN, (CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR o, CK_ULONG ol, CK_UTF8CHAR_PTR n, CK_ULONG nl), (s, o, ol, n, nl))
FORWARD(CloseSession, (CK_SESSION_HANDLE s), (s))
FORWARD(GetSessionInfo, (CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR i), (s, i))
FORWARD(GetOperationState, (CK_SESSION_HANDLE s, CK_BYTE_PTR st, CK_ULONG_PTR l), (s, st, l))
FORWARD(SetOperationState, (CK_SESSION_HANDLE s, CK_BYTE_PTR st, CK_ULONG l, CK_OBJECT_HANDLE e, CK_OBJECT_HANDLE a),
        (s, st, l, e, a))
FORWARD(Logout, (CK_SESSION_HANDLE s), (s))
FORWARD(CreateObject, (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG c, CK_OBJECT_HANDLE_PTR o), (s, t, c, o))
FORWARD(CopyObject, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG c, CK_OBJECT_HANDLE_PTR n),
        (s, o, t, c, n))
FORWARD(DestroyObject, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o), (s, o))
FORWARD(GetObjectSize, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ULONG_PTR l), (s, o, l))
FORWARD(GetAttributeValue, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG c), (s, o, t, c))
FORWARD(SetAttributeValue, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG c), (s, o, t, c))
FORWARD(FindObjectsInit, (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG c), (s, t, c))
FORWARD(FindObjects, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG m, CK_ULONG_PTR c), (s, o, m, c))
FORWARD(FindObjectsFinal, (CK_SESSION_HANDLE s), (s))
FORWARD(EncryptInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
FORWARD(Encrypt, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol), (s, d, l, o, ol))
FORWARD(EncryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol),
        (s, d, l, o, ol))
FORWARD(EncryptFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR o, CK_ULONG_PTR ol), (s, o, ol))
FORWARD(DecryptInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
FORWARD(Decrypt, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol), (s, d, l, o, ol))
FORWARD(DecryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol),
        (s, d, l, o, ol))
FORWARD(DecryptFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR o, CK_ULONG_PTR ol), (s, o, ol))
FORWARD(DigestInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m), (s, m))
FORWARD(Digest, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol), (s, d, l, o, ol))
FORWARD(DigestUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l), (s, d, l))
FORWARD(DigestKey, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k), (s, k))
FORWARD(DigestFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR o, CK_ULONG_PTR ol), (s, o, ol))
FORWARD(SignInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
FORWARD(SignUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l), (s, d, l))
FORWARD(SignFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR o, CK_ULONG_PTR ol), (s, o, ol))
FORWARD(SignRecoverInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
FORWARD(SignRecover, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol),
        (s, d, l, o, ol))
FORWARD(VerifyInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
FORWARD(Verify, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR g, CK_ULONG gl), (s, d, l, g, gl))
FORWARD(VerifyUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l), (s, d, l))
FORWARD(VerifyFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR g, CK_ULONG gl), (s, g, gl))
FORWARD(VerifyRecoverInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k), (s, m, k))
FORWARD(VerifyRecover, (CK_SESSION_HANDLE s, CK_BYTE_PTR g, CK_ULONG gl, CK_BYTE_PTR d, CK_ULONG_PTR dl),
        (s, g, gl, d, dl))
FORWARD(DigestEncryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol),
        (s, d, l, o, ol))
FORWARD(DecryptDigestUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol),
        (s, d, l, o, ol))
FORWARD(SignEncryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol),
        (s, d, l, o, ol))
FORWARD(DecryptVerifyUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l, CK_BYTE_PTR o, CK_ULONG_PTR ol),
        (s, d, l, o, ol))
FORWARD(GenerateKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR t, CK_ULONG c, CK_OBJECT_HANDLE_PTR k),
        (s, m, t, c, k))
FORWARD(GenerateKeyPair,
        (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pt, CK_ULONG pc, CK_ATTRIBUTE_PTR qt, CK_ULONG qc,
         CK_OBJECT_HANDLE_PTR pk, CK_OBJECT_HANDLE_PTR qk),
        (s, m, pt, pc, qt, qc, pk, qk))
FORWARD(WrapKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE w, CK_OBJECT_HANDLE k, CK_BYTE_PTR o,
                  CK_ULONG_PTR ol),
        (s, m, w, k, o, ol))
FORWARD(UnwrapKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE u, CK_BYTE_PTR w, CK_ULONG wl,
                    CK_ATTRIBUTE_PTR t, CK_ULONG c, CK_OBJECT_HANDLE_PTR k),
        (s, m, u, w, wl, t, c, k))
FORWARD(DeriveKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR t, CK_ULONG c,
                    CK_OBJECT_HANDLE_PTR k),
        (s, m, b, t, c, k))
FORWARD(SeedRandom, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l), (s, d, l))
FORWARD(GenerateRandom, (CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG l), (s, d, l))
FORWARD(GetFunctionStatus, (CK_SESSION_HANDLE s), (s))
FORWARD(CancelFunction, (CK_SESSION_HANDLE s), (s))

CK_FUNCTION_LIST functionList = {
    {2, 40},
    Fwd_Initialize, Fwd_Finalize, Fwd_GetInfo, Fwd_GetFunctionList, Fwd_GetSlotList, Fwd_GetSlotInfo,
    Fwd_GetTokenInfo, Fwd_GetMechanismList, Fwd_GetMechanismInfo, Fwd_InitToken, Fwd_InitPIN, Fwd_SetPIN,
    Fwd_OpenSession, Fwd_CloseSession, Fwd_CloseAllSessions, Fwd_GetSessionInfo, Fwd_GetOperationState,
    Fwd_SetOperationState, Fwd_Login, Fwd_Logout, Fwd_CreateObject, Fwd_CopyObject, Fwd_DestroyObject,
    Fwd_GetObjectSize, Fwd_GetAttributeValue, Fwd_SetAttributeValue, Fwd_FindObjectsInit, Fwd_FindObjects,
    Fwd_FindObjectsFinal, Fwd_EncryptInit, Fwd_Encrypt, Fwd_EncryptUpdate, Fwd_EncryptFinal, Fwd_DecryptInit,
    Fwd_Decrypt, Fwd_DecryptUpdate, Fwd_DecryptFinal, Fwd_DigestInit, Fwd_Digest, Fwd_DigestUpdate, Fwd_DigestKey,
    Fwd_DigestFinal, Fwd_SignInit, Fwd_Sign, Fwd_SignUpdate, Fwd_SignFinal, Fwd_SignRecoverInit, Fwd_SignRecover,
    Fwd_VerifyInit, Fwd_Verify, Fwd_VerifyUpdate, Fwd_VerifyFinal, Fwd_VerifyRecoverInit, Fwd_VerifyRecover,
    Fwd_DigestEncryptUpdate, Fwd_DecryptDigestUpdate, Fwd_SignEncryptUpdate, Fwd_DecryptVerifyUpdate,
    Fwd_GenerateKey, Fwd_GenerateKeyPair, Fwd_WrapKey, Fwd_UnwrapKey, Fwd_DeriveKey, Fwd_SeedRandom,
    Fwd_GenerateRandom, Fwd_GetFunctionStatus, Fwd_CancelFunction, Fwd_WaitForSlotEvent,
};

// Reads P11FWD_FAIL itself, as it can run before C_Initialize and before failing is set. It hands
// out the static table in PKCS#11 2.40 order.
CK_RV Fwd_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  Count("C_GetFunctionList");
  if (Env("P11FWD_FAIL") == "C_GetFunctionList") return CKR_GENERAL_ERROR;
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = &functionList;
  return CKR_OK;
}

// A module unloaded while it still holds the token's module gives it back.
__attribute__((destructor)) void Unloaded() {
  // Runs when the library unloads or the process ends, but only for a module never finalized.
  if (S().initialised) Shutdown();
}

}  // namespace

// The one standard export; every other PKCS#11 function is reached through the table.
FWD_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) { return Fwd_GetFunctionList(list); }

// Any nonzero value holds later signing calls; 0 releases a held one, which the notify wakes.
FWD_EXPORT void P11Fwd_HoldSign(int hold) {
  std::lock_guard<std::mutex> guard(S().mutex);
  S().holdSign = hold != 0;
  S().changed.notify_all();
}

// Returns 1 as soon as a C_Sign is parked, or 0 after timeoutMs. signHeld goes false again once
// that call is released.
FWD_EXPORT int P11Fwd_WaitSignHeld(int timeoutMs) {
  std::unique_lock<std::mutex> lock(S().mutex);
  return S().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return S().signHeld; }) ? 1 : 0;
}

// A null or empty name clears the forced failure; names are compared with the C_ names, such as
// "C_Sign".
FWD_EXPORT void P11Fwd_Fail(const char* function) {
  std::lock_guard<std::mutex> guard(S().mutex);
  S().failing = function ? function : "";
}

// Locks without touching wrongPins; only a successful C_InitPIN or a new C_Initialize unlocks.
FWD_EXPORT void P11Fwd_LockPin() {
  std::lock_guard<std::mutex> guard(S().mutex);
  S().pinLocked = true;
}

// A function never called gives 0.
FWD_EXPORT unsigned long P11Fwd_CallCount(const char* function) {
  std::lock_guard<std::mutex> guard(S().mutex);
  auto it = S().calls.find(function);
  return it == S().calls.end() ? 0 : it->second;
}
