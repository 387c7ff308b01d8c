/*
 * Implements the entries the host calls through the PseFunctions table. Each one takes the slot
 * lock, maps the host's session id to a slot record index, and hands off to the login and slot
 * helpers. TraceEnd logs the end and passes the code through. Opening a session first starts the
 * reader monitor, which fills the slot table, then resolves the requested slot, keeps the PIN and
 * subject, counts the session and logs in. A slot is released only when its last session closes,
 * and Finalize releases held slots, stops the monitor, then clears the table.
 */
#include "engines/p11/P11Entries.h"

#include <openssl/x509.h>

#include <atomic>

#include "engines/common/ModuleLog.h"
#include "engines/p11/P11Binding.h"
#include "engines/p11/P11Codes.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Login.h"
#include "engines/p11/P11Module.h"
#include "engines/p11/P11Monitor.h"
#include "engines/p11/P11Sessions.h"
#include "engines/p11/P11Slots.h"

namespace {

// The count includes the null entry, so the host is told 6 and index 5 yields nullptr.
constexpr int OPERATION_COUNT = 6;
const char* const OPERATION_NAMES[OPERATION_COUNT] = {"Login", "Logout", "Cambio pin", "Cambio puk", "Sblocco pin",
                                                      nullptr};

// Set by the first P11Init and never cleared again, not even by P11Finalize.
std::atomic<bool> initialised{false};

// Failures are logged at level 1 and successes at level 3.
int TraceEnd(int code, const char* entry) {
  ModuleLog(code != P11_OK ? 1 : 3, code, "P11Plugin end %s", entry);
  return code;
}

// No slot to open a session on: a module named for it that did not load is told apart from no
// token at all.
int NoSlotCode(const SlotRequest& request) {
  // Reading the flag also clears it. For an HSM key, the monitor's set of modules that did not
  // load decides instead of the flag.
  const bool failed = P11Module::TakeLoadFailure();
  const bool notLoaded = request.hsmKey.empty() ? failed : HsmModuleDidNotLoad(request.hsmKey);
  return notLoaded ? P11_SESSION_FAILED : P11_NO_TOKEN;
}

// The session's slot with a PKCS#11 session when one can be had; -1 for an unknown session.
int SlotWithObjects(SlotLock& lock, int session) {
  // Only a slot with no PKCS#11 session is opened here. The login's code is dropped, so a failed
  // login still yields the index, and the caller hands out whatever the record holds.
  int index = SessionSlot(session);
  if (index < 0) return -1;
  int code = 0;
  if (SlotAt(index).state < SLOT_OPEN) EnsureSlotSession(lock, index, &code);
  return index;
}

void ReleaseOrKeep(int index) {
  // Another session on the same record still uses its module and login.
  if (!SlotHasSessions(index)) ReleaseSlot(index, false);
}

}  // namespace

int P11OpenSession(int* session, PseNotifyCallback callback, const char* pin, const char* slot, const char* subject) {
  ModuleLog(3, 0, "P11Plugin start p11_open_session");
  const SlotRequest request = ParseSlotArgument(slot);
  // Clears any stale flag left by an earlier call on this thread, so that NoSlotCode reports only
  // loads made by the scan below.
  P11Module::TakeLoadFailure();
  if (!StartReaderMonitor(callback)) return TraceEnd(NoSlotCode(request), "p11_open_session");
  SlotLock lock = LockSlots();
  int index = request.index;
  // A slot below SLOT_BOUND has no module bound to it, so there is nothing to open a session on.
  if (!ResolveSlot(lock, request, &index) || !ValidSlotIndex(index) || SlotAt(index).state < SLOT_BOUND)
    return TraceEnd(NoSlotCode(request), "p11_open_session");
  P11Slot& record = SlotAt(index);
  KeepPin(record.pin, pin);
  // A slot that another session logged in to still checks the PIN this one was given.
  if (record.state == SLOT_READY && record.pin[0]) record.state = SLOT_RELOGIN;
  // A null subject is stored as an empty string, and a long one is truncated to the field.
  snprintf(record.requiredSubject, sizeof record.requiredSubject, "%s", subject ? subject : "");
  // The session is counted and handed out before the login below, so a caller gets an id even when
  // the returned code is a failure.
  const int id = AddSession(index);
  if (session) *session = id;
  int code = P11_OK;
  EnsureSlotSession(lock, index, &code);
  return TraceEnd(code, "p11_open_session");
}

int P11CloseSession(int session) {
  ModuleLog(3, 0, "P11Plugin start p11_close_session");
  SlotLock lock = LockSlots();
  int index = -1;
  bool gone = false;
  if (!ReleaseSessionRef(session, &index, &gone)) return TraceEnd(P11_FAILED, "p11_close_session");
  if (gone) ReleaseOrKeep(index);
  return TraceEnd(P11_OK, "p11_close_session");
}

int P11GetCertList(int session, int* count, stack_st_X509** certs, stack_st_X509** chain) {
  ModuleLog(3, 0, "P11Plugin start p11_get_cert_list");
  SlotLock lock = LockSlots();
  const int index = SlotWithObjects(lock, session);
  if (index < 0) return TraceEnd(P11_FAILED, "p11_get_cert_list");
  P11Slot& slot = SlotAt(index);
  // sk_X509_num answers -1 for a null stack, so a slot with no certificates reports 0.
  if (count) *count = sk_X509_num(slot.certs) > 0 ? sk_X509_num(slot.certs) : 0;
  // These are the slot's own stacks and stay owned by the record.
  if (certs) *certs = slot.certs;
  if (chain) *chain = slot.chain;
  return TraceEnd(P11_OK, "p11_get_cert_list");
}

int P11GetStorageInfo(int session, intptr_t a, intptr_t b, intptr_t c) {
  ModuleLog(3, 0, "P11Plugin start p11_get_storage_info");
  SlotLock lock = LockSlots();
  const int index = SlotWithObjects(lock, session);
  if (index < 0) return TraceEnd(P11_FAILED, "p11_get_storage_info");
  const P11Slot& slot = SlotAt(index);
  // The three arguments are out-pointers passed as integers; any that is 0 is skipped.
  if (auto* kind = reinterpret_cast<int*>(a)) *kind = 0;
  if (auto* file = reinterpret_cast<const char**>(b)) *file = slot.module ? slot.module->File().c_str() : "";
  // The PIN stays inside the engine.
  if (auto* pin = reinterpret_cast<const char**>(c)) *pin = "";
  return TraceEnd(P11_OK, "p11_get_storage_info");
}

int P11Login(int session, int, const char* pin) {
  ModuleLog(3, 0, "P11Plugin start p11_login");
  SlotLock lock = LockSlots();
  const int index = SessionSlot(session);
  if (index < 0) return TraceEnd(P11_FAILED, "p11_login");
  P11Slot& slot = SlotAt(index);
  // Moving a ready slot to SLOT_RELOGIN makes EnsureSlotSession check the PIN again in re-entry
  // mode, where a kept PIN equal to the one the token last accepted passes at once.
  if (slot.state == SLOT_READY) slot.state = SLOT_RELOGIN;
  // A slot whose session a failed login closed opens a new one: the PIN given now may be right.
  if (slot.state < SLOT_BOUND) return TraceEnd(P11_FAILED, "p11_login");
  KeepPin(slot.pin, pin);
  int code = P11_OK;
  EnsureSlotSession(lock, index, &code);
  return TraceEnd(code, "p11_login");
}

int P11SessionStands(int session) {
  SlotLock lock = LockSlots();
  const int index = SessionSlot(session);
  return index < 0 ? P11_SESSION_LOST : SlotStands(index);
}

int P11ChangePwd(int session, int kind, const char* oldPwd, const char* newPwd) {
  ModuleLog(3, 0, "P11Plugin start p11_change_pwd type=%d", kind);
  SlotLock lock = LockSlots();
  const int index = SessionSlot(session);
  // Only kinds 0 (PIN), 1 (PUK) and 2 (unblock) are accepted.
  if (index < 0 || kind < 0 || kind > 2) return TraceEnd(P11_FAILED, "p11_change_pwd");
  return TraceEnd(ChangeSlotPin(lock, index, kind, oldPwd, newPwd), "p11_change_pwd");
}

int P11SetNotify(intptr_t, intptr_t) { return 0; }

int P11GetOperationName(int, int index, char** name) {
  // The count is returned whatever the index is, and *name is left untouched when the index is out
  // of range.
  if (name && index >= 0 && index < OPERATION_COUNT) *name = const_cast<char*>(OPERATION_NAMES[index]);
  return OPERATION_COUNT;
}

int P11LaunchFunction(int, int, HWND, intptr_t) { return 0; }

int P11Init() {
  // exchange returns the previous value, so only the first call clears the table.
  if (initialised.exchange(true)) return 0;
  SlotLock lock = LockSlots();
  TakeAllSessions();
  ClearSlotTable();
  return 0;
}

void P11Finalize() {
  SetFinalising(true);
  {
    SlotLock lock = LockSlots();
    for (const P11Session& session : TakeAllSessions()) ReleaseOrKeep(session.slot);
  }
  // The monitor is stopped outside the slot lock. StopReaderMonitor takes that lock itself and
  // then waits for the thread, whose ApplyChange needs the same lock.
  StopReaderMonitor();
  {
    // What no session held any more: modules bound meanwhile, certificates kept for the host.
    SlotLock lock = LockSlots();
    ClearSlotTable();
  }
  SetFinalising(false);
}
