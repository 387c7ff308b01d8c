#include "engines/p11/P11Login.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>

#include "engines/common/ModuleLog.h"
#include "engines/common/SecretBuffer.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Dialogs.h"
#include "engines/p11/P11Objects.h"
#include "platform/GuiThread.h"

namespace {

using Pin = SecretBuffer<P11_PIN_SIZE>;

bool SamePin(const char* a, const char* b) {
  size_t length = strlen(a);
  return length == strlen(b) && CRYPTO_memcmp(a, b, length) == 0;
}

CK_RV TokenLogin(P11Slot& slot, CK_USER_TYPE user, const char* pin) {
  slot.functions->C_Logout(slot.session);
  return slot.functions->C_Login(slot.session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                 strlen(pin));
}

// After the token took a PIN: the objects found on the first login, only the keys again on a
// later one (the host keeps using the certificates it was given, and the key objects it made of
// them).
void LoggedIn(int index, bool firstLogin, const char* pin) {
  P11Slot& slot = SlotAt(index);
  KeepPin(slot.confirmedPin, pin);
  LoadTokenObjects(index, firstLogin ? OBJECTS_ALL : OBJECTS_KEYS);
  slot.state = SLOT_READY;
}

// The slot's PKCS#11 session, opened when the module is bound but no session is; 0 with *code
// set when there is none.
CK_SESSION_HANDLE OpenSlotSession(int index, int* code) {
  P11Slot& slot = SlotAt(index);
  *code = P11_SESSION_FAILED;
  if (slot.state < SLOT_BOUND || !slot.functions) return 0;
  if (slot.state == SLOT_BOUND) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = slot.functions->C_OpenSession(slot.moduleSlotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &session);
    if (rv != CKR_OK) {
      ModuleLog(1, P11_SESSION_FAILED, "C_OpenSession fallita sullo slot %d (0x%lX)", index, rv);
      return 0;
    }
    slot.session = session;
    slot.state = SLOT_OPEN;
  }
  *code = P11_OK;
  return slot.session;
}

// The engine's code for a failed login.
int LoginFailureCode(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT: return P11_WRONG_PIN;
    case CKR_CANCEL: return P11_CANCELLED;
    case P11_RV_NO_DISPLAY: return P11_NO_DISPLAY;
    case CKR_PIN_LOCKED: return P11_PIN_LOCKED;
    default: return P11_SESSION_FAILED;
  }
}

}  // namespace

CK_RV AuthenticateSlot(SlotLock& lock, int index, P11AuthMode mode) {
  P11Slot& slot = SlotAt(index);
  // The objects are loaded once for the token's session; a login after one that failed (whose
  // session may have been closed) finds the keys of the certificates handed out again.
  const bool firstLogin = !slot.certs;
  if (slot.pin[0]) {
    if (mode == AUTH_CONFIRM) return CKR_OK;
    if (mode == AUTH_REENTRY && SamePin(slot.pin, slot.confirmedPin)) return CKR_OK;
    // Until the token takes the PIN the slot counts as not logged in.
    slot.state = SLOT_OPEN;
    CK_RV rv = TokenLogin(slot, CKU_USER, slot.pin);
    if (rv == CKR_OK) {
      LoggedIn(index, firstLogin, slot.pin);
    } else if (rv == CKR_PIN_INCORRECT) {
      WipePin(slot.pin);
    }
    return rv;
  }
  for (bool wrong = false;; wrong = true) {
    Pin typed;
    const unsigned long generation = slot.generation;
    lock.unlock();
    bool entered = AskPin(mode, wrong, typed.text, sizeof typed.text);
    lock.lock();
    if (slot.generation != generation) return CKR_DEVICE_REMOVED;
    if (!entered) return platform::DialogsCanBeAnswered() ? CKR_CANCEL : P11_RV_NO_DISPLAY;
    CK_RV rv;
    if (mode == AUTH_LOGIN) {
      rv = TokenLogin(slot, CKU_USER, typed.text);
      if (rv == CKR_OK) LoggedIn(index, firstLogin, typed.text);
    } else {
      rv = typed.text[0] && SamePin(typed.text, slot.confirmedPin) ? CKR_OK : CKR_PIN_INCORRECT;
    }
    if (rv != CKR_PIN_INCORRECT) return rv;
  }
}

CK_SESSION_HANDLE EnsureSlotSession(SlotLock& lock, int index, int* code) {
  P11Slot& slot = SlotAt(index);
  if (!OpenSlotSession(index, code)) return 0;
  *code = P11_SESSION_FAILED;
  const int64_t now = time(nullptr);
  if (slot.state == SLOT_READY && p11Settings.loginTimeout > 0 && now - slot.lastUse >= p11Settings.loginTimeout)
    slot.state = SLOT_RELOGIN;
  if (slot.state == SLOT_OPEN || slot.state == SLOT_RELOGIN) {
    CK_RV rv = AuthenticateSlot(lock, index, slot.state == SLOT_RELOGIN ? AUTH_REENTRY : AUTH_LOGIN);
    if (rv != CKR_OK) {
      CloseSlotSession(index);
      *code = LoginFailureCode(rv);
      ModuleLog(1, *code, "Login fallito sullo slot %d (0x%lX)", index, rv);
      return 0;
    }
    slot.state = SLOT_READY;
  }
  *code = P11_OK;
  slot.lastUse = now;
  return slot.session;
}

CK_RV ReloginSlot(SlotLock& lock, int index) {
  P11Slot& slot = SlotAt(index);
  const bool borrowed = !slot.pin[0];
  if (borrowed) KeepPin(slot.pin, slot.confirmedPin);
  CK_RV rv = AuthenticateSlot(lock, index, AUTH_LOGIN);
  if (borrowed) WipePin(slot.pin);
  return rv;
}

bool TokenPresent(int index) {
  P11Slot& slot = SlotAt(index);
  if (slot.state < SLOT_BOUND || !slot.functions) return false;
  CK_TOKEN_INFO token = {};
  CK_RV rv = slot.functions->C_GetTokenInfo(slot.moduleSlotId, &token);
  if (rv == CKR_OK && !(token.flags & CKF_TOKEN_INITIALIZED)) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv == CKR_OK) return true;
  ModuleLog(1, P11_NO_TOKEN, "Token dello slot %d non piu' presente (0x%lX)", index, rv);
  return false;
}

int SlotStands(int index) {
  P11Slot& slot = SlotAt(index);
  if (!TokenPresent(index)) return P11_NO_TOKEN;
  CK_SESSION_INFO info = {};
  CK_RV rv = CKR_OK;
  if (slot.session && slot.functions->C_GetSessionInfo &&
      (rv = slot.functions->C_GetSessionInfo(slot.session, &info)) != CKR_OK) {
    ModuleLog(1, P11_SESSION_LOST, "Sessione dello slot %d non piu' aperta (0x%lX)", index, rv);
    return P11_SESSION_LOST;
  }
  // A login that failed since (a new login after a qualified signature, say, refused by a PIN
  // locked meanwhile) left the slot logged out: the login that stood went with it.
  if (slot.state < SLOT_RELOGIN) {
    ModuleLog(1, P11_SESSION_LOST, "Login dello slot %d non piu' valido", index);
    return P11_SESSION_LOST;
  }
  return P11_OK;
}

int ChangeSlotPin(SlotLock& lock, int index, int kind, const char* oldValue, const char* newValue) {
  P11Slot& slot = SlotAt(index);
  int code = P11_OK;
  if (kind == 0) {
    if (!EnsureSlotSession(lock, index, &code)) return code;
  } else if (!OpenSlotSession(index, &code)) {
    // The PUK needs no login of the user: a locked PIN is what it unblocks.
    return code;
  }
  Pin oldPin, newPin;
  if (!oldValue || !newValue) {
    const unsigned long generation = slot.generation;
    lock.unlock();
    bool entered = AskPinChange(kind, oldPin.text, newPin.text, sizeof oldPin.text);
    lock.lock();
    if (!entered || slot.generation != generation || slot.state < SLOT_OPEN) return P11_FAILED;
  } else {
    KeepPin(oldPin.text, oldValue);
    KeepPin(newPin.text, newValue);
  }
  auto utf8 = [](char* text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(text); };
  CK_RV rv = CKR_OK;
  if (kind == 1 || kind == 2) rv = TokenLogin(slot, CKU_SO, oldPin.text);
  if (rv == CKR_OK) {
    if (kind == 2)
      rv = slot.functions->C_InitPIN(slot.session, utf8(newPin.text), strlen(newPin.text));
    else
      rv = slot.functions->C_SetPIN(slot.session, utf8(oldPin.text), strlen(oldPin.text), utf8(newPin.text),
                                    strlen(newPin.text));
  }
  // The user's PIN is now the new one: a kept or confirmed old one would only be refused.
  if (rv == CKR_OK && kind != 1) {
    KeepPin(slot.confirmedPin, newPin.text);
    if (slot.pin[0]) KeepPin(slot.pin, newPin.text);
  }
  if (kind == 1 || kind == 2) CloseSlotSession(index);
  if (rv != CKR_OK) ModuleLog(1, P11_FAILED, "Cambio pin (tipo %d) fallito sullo slot %d (0x%lX)", kind, index, rv);
  return rv == CKR_OK ? P11_OK : P11_FAILED;
}
