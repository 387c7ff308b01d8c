#include "engines/p11/P11KeyOperations.h"

#include "engines/common/ModuleLog.h"
#include "engines/common/TokenFailure.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Login.h"
#include "engines/p11/P11Slots.h"

namespace {

// Tells the caller why an operation on the slot failed: code (nothing for 0), or 11115 whenever
// the module no longer shows the token, whatever the failing step answered (a deleted token's
// key, or its login, fails in many ways). What went away takes the slot's session, keys and PINs
// with it, as a removal does, so that the next operation logs in anew. True when a code was
// raised.
bool RaiseFailure(int index, int code) {
  if (!TokenPresent(index)) code = P11_NO_TOKEN;
  if (code == P11_NO_TOKEN || code == P11_SESSION_LOST) ReleaseSlot(index, true);
  RaiseTokenFailure(code);
  return code != 0;
}

// The reference's slot with its session ready, or -1. The session step may let go of the lock,
// so the reference is looked up again after it.
int ReadySlot(SlotLock& lock, const void* reference, const BIGNUM* modulus) {
  P11KeyRef* ref = LiveKeyRef(reference, modulus);
  if (!ref) {
    ModuleLog(1, 0, "Chiave del supporto non piu' disponibile");
    return -1;
  }
  const int index = ref->slot;
  int code = 0;
  if (!EnsureSlotSession(lock, index, &code)) {
    // The caller learns why: the PIN could not be asked, was refused, or is locked, or the
    // token went.
    RaiseFailure(index, code);
    return -1;
  }
  return LiveKeyRef(reference, modulus) ? index : -1;
}

// The engine's code for a module failure that means that the token, its session or the key in
// it went away; 0 for any other failure.
int LostCode(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
      return P11_NO_TOKEN;
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
      return P11_SESSION_LOST;
    default:
      return 0;
  }
}

// A failed module call of an operation on the slot; true when the caller was told why.
bool Failed(int index, const char* call, CK_RV rv) {
  ModuleLog(1, 0, "%s fallita sullo slot %d (0x%lX)", call, index, rv);
  return RaiseFailure(index, LostCode(rv));
}

}  // namespace

bool SignOnToken(const void* reference, const BIGNUM* modulus, const unsigned char* data, unsigned long dataLength,
                 unsigned char* out, unsigned long* length, bool askLength) {
  SlotLock lock = LockSlots();
  const int index = ReadySlot(lock, reference, modulus);
  if (index < 0) return false;
  P11Slot& slot = SlotAt(index);
  const bool confirm = p11Settings.enabledNR && LiveKeyRef(reference, modulus)->nonRepudiation;
  if (confirm) {
    CK_RV rv = AuthenticateSlot(lock, index, AUTH_CONFIRM);
    if (rv != CKR_OK || !LiveKeyRef(reference, modulus) || !slot.session) {
      ModuleLog(1, 0, "Conferma della firma qualificata non data (0x%lX)", rv);
      RaiseFailure(index, 0);
      return false;
    }
  }
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  auto input = const_cast<CK_BYTE_PTR>(data);
  CK_RV rv = slot.functions->C_SignInit(slot.session, &mechanism, LiveKeyRef(reference, modulus)->key);
  CK_ULONG signatureLength = *length;
  if (rv == CKR_OK && askLength) {
    rv = slot.functions->C_Sign(slot.session, input, dataLength, nullptr, &signatureLength);
    if (rv == CKR_OK && signatureLength > *length) rv = CKR_BUFFER_TOO_SMALL;
  }
  if (rv == CKR_OK) rv = slot.functions->C_Sign(slot.session, input, dataLength, out, &signatureLength);
  if (rv != CKR_OK && Failed(index, "C_Sign", rv)) return false;
  const bool ok = rv == CKR_OK;
  if (ok) *length = signatureLength;
  // Cards that forget the login with a qualified signature are logged in again at once. A login
  // that fails leaves the slot logged out for the next operation, which logs in again; the
  // signature made stays.
  if (confirm) {
    CK_RV relogin = ReloginSlot(lock, index);
    if (relogin != CKR_OK) ModuleLog(1, 0, "Nuovo login dopo la firma qualificata fallito (0x%lX)", relogin);
  }
  return ok;
}

int DecryptOnToken(const void* reference, const BIGNUM* modulus, const unsigned char* in, unsigned long inLength,
                   unsigned char* out, unsigned long room) {
  SlotLock lock = LockSlots();
  const int index = ReadySlot(lock, reference, modulus);
  if (index < 0) return -1;
  P11Slot& slot = SlotAt(index);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = slot.functions->C_DecryptInit(slot.session, &mechanism, LiveKeyRef(reference, modulus)->key);
  CK_ULONG plainLength = room;
  if (rv == CKR_OK) rv = slot.functions->C_Decrypt(slot.session, const_cast<CK_BYTE_PTR>(in), inLength, out, &plainLength);
  if (rv != CKR_OK || plainLength > room) {
    Failed(index, "C_Decrypt", rv);
    return -1;
  }
  return static_cast<int>(plainLength);
}
