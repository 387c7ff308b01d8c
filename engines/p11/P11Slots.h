// The engine's slot table: one record per reader (first, in the order PC/SC lists them) and per
// HSM slot (after the readers), for the life of the process. The reader monitor and the calls in
// progress share the records: every access holds the slot lock, and code that lets go of it
// (for a dialog or a pause) checks the record's generation when it takes the lock again.
#pragma once

#include <PCSC/winscard.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engines/p11/P11Codes.h"
#include "engines/p11/P11Module.h"

enum P11SlotState {
  SLOT_EMPTY = 0,    // no token known (empty reader, or record unused)
  SLOT_TOKEN = 1,    // a token is present; no module bound
  SLOT_BOUND = 2,    // module bound, module slot known; no PKCS#11 session
  SLOT_OPEN = 3,     // PKCS#11 session open, not logged in
  SLOT_RELOGIN = 4,  // logged in before; the PIN must be entered again before the next use
  SLOT_READY = 5,    // logged in, certificates and keys loaded
};

// Attached to the public key of each certificate whose private key is on the token.
struct P11KeyRef {
  CK_OBJECT_HANDLE key = 0;
  int slot = 0;
  int nonRepudiation = 0;     // 0x40 when the certificate's key usage has it, else 0
  BIGNUM* modulus = nullptr;  // tells a live reference from a stale one at the same address
  ~P11KeyRef() { BN_free(modulus); }
};

struct P11Slot {
  char name[P11_NAME_SIZE] = {};
  SCARD_READERSTATE readerState = {};
  CK_FUNCTION_LIST_PTR functions = nullptr;
  char pin[P11_PIN_SIZE] = {};
  char confirmedPin[P11_PIN_SIZE] = {};
  int64_t lastUse = 0;
  CK_SLOT_ID moduleSlotId = 0;
  CK_SESSION_HANDLE session = 0;
  std::unique_ptr<P11Module> module;
  STACK_OF(X509)* certs = nullptr;
  STACK_OF(X509)* chain = nullptr;
  char requiredSubject[P11_SUBJECT_SIZE] = {};
  char hsmModule[P11_INI_VALUE_SIZE] = {};
  int state = SLOT_EMPTY;
  int hsm = 0;

  // Changes whenever the token goes, comes or the record is released.
  unsigned long generation = 0;
  std::vector<std::unique_ptr<P11KeyRef>> keyRefs;
  // Stacks handed out before the objects were replaced or dropped: the host may still be using
  // their certificates, so they go when the slot's sessions do.
  std::vector<STACK_OF(X509)*> retired;
};

using SlotLock = std::unique_lock<std::mutex>;
SlotLock LockSlots();

// Records 0 to 29; the caller holds the slot lock.
P11Slot& SlotAt(int index);
bool ValidSlotIndex(int index);
int SlotsInUse();
int ReaderCount();
void SetSlotCounts(int inUse, int readers);

// Brings every record back to its cleared state, releasing what it holds.
void ClearSlotTable();

// When a PKCS#11 session is open: C_Logout and C_CloseSession; state 2.
void CloseSlotSession(int index);
// Drops the slot's key references and certificates (kept aside for the host until the slot is
// released for good), closes its session and wipes its PINs. With keepModule (the token went)
// the module stays bound; otherwise the module is released too (finalised first while the engine
// finalises); state 1.
void ReleaseSlot(int index, bool keepModule);
// Frees the retired stacks of the slot.
void FreeRetired(int index);

// While on, releasing a slot also finalises its module.
void SetFinalising(bool on);

// The live reference at that address whose key has that modulus; null for a stale or foreign
// one. The caller holds the slot lock.
P11KeyRef* LiveKeyRef(const void* reference, const BIGNUM* modulus);

// Wipes a PIN buffer.
void WipePin(char* pin);
// Copies pin (empty when null) into a PIN buffer, cut to 63 characters.
void KeepPin(char* buffer, const char* pin);
