// Sessions and logins on a slot's token: the PKCS#11 session, the PIN (given by the caller or
// typed), the confirmation before a qualified signature, and PIN changes. The caller holds the
// slot lock; it is let go while a dialog is shown, and a slot whose token went meanwhile ends the
// step with CKR_DEVICE_REMOVED.
#pragma once

#include <p11-kit/pkcs11.h>

#include "engines/p11/P11Slots.h"

enum P11AuthMode {
  AUTH_LOGIN = 0,    // log in to the token
  AUTH_REENTRY = 1,  // the login lapsed: the PIN is asked again
  AUTH_CONFIRM = 2,  // confirmation before a signature with a non-repudiation key
};

// AuthenticateSlot's answer when the PIN had to be asked and there is no display to ask on.
constexpr CK_RV P11_RV_NO_DISPLAY = CKR_VENDOR_DEFINED | 1;

// The slot's PKCS#11 session, opened and logged in as needed (objects loaded on the first
// login); 0 with *code set (11103, 11116, 11117, 11118, 11119) when there is none.
CK_SESSION_HANDLE EnsureSlotSession(SlotLock& lock, int index, int* code);

// CKR_OK, CKR_CANCEL when the user cancelled, P11_RV_NO_DISPLAY when the PIN was to be asked and
// there is no display to ask on, or the module's failure. With a kept PIN nothing
// is asked: the confirmation succeeds at once, a re-entry with the PIN the token last accepted
// too, and any other case logs in with it (a refused one is dropped, so that the next use asks).
// A typed PIN is asked again while the token (or, for re-entry and confirmation, the PIN the
// token last accepted) refuses it.
CK_RV AuthenticateSlot(SlotLock& lock, int index, P11AuthMode mode);

// After a confirmed signature: logs in again with the kept PIN, or with the PIN the token last
// accepted (which is not kept afterwards), and finds the keys again.
CK_RV ReloginSlot(SlotLock& lock, int index);

// Whether the module still shows the slot's token, initialised; the log says when it does not.
// Asks the module only, never for a PIN.
bool TokenPresent(int index);

// 0 while the slot's token, and its PKCS#11 session when one is open, are still there and the
// slot is logged in; else 11115 (the token went) or 11110 (the session went, or a failed login
// left the slot logged out). Asks the module only, never for a PIN.
int SlotStands(int index);

// kind 0 changes the PIN, 1 the PUK, 2 unblocks the PIN with the PUK. A null value asks both in
// the change dialog. 0, 1, or EnsureSlotSession's code when the slot has no session.
int ChangeSlotPin(SlotLock& lock, int index, int kind, const char* oldValue, const char* newValue);
