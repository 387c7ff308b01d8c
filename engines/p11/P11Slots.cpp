/*
 * Holds the fixed table of P11_MAX_SLOTS records, the counts of records in use and of readers, and
 * the mutex behind SlotLock. ReleaseSlot drops a record's token state (key references, stacks
 * moved to retired, session closed, PINs wiped) and, unless keepModule, also unloads the module
 * and frees everything; ClearSlotTable releases every record and resets it. Each release raises
 * the record's generation. LiveKeyRef checks a reference against the current keyRefs of all
 * records.
 */
#include "engines/p11/P11Slots.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

std::mutex slotMutex;
P11Slot slots[P11_MAX_SLOTS];
int inUse = 0;
int readers = 0;
// When set, ReleaseSlot calls Finalize on a module before dropping it.
std::atomic<bool> finalising{false};

void Retire(P11Slot& slot, STACK_OF(X509)** stack) {
  if (*stack) slot.retired.push_back(*stack);
  *stack = nullptr;
}

void FreeStack(STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); }

}  // namespace

SlotLock LockSlots() { return SlotLock(slotMutex); }

// No bounds check here; ValidSlotIndex is the check.
P11Slot& SlotAt(int index) { return slots[index]; }
bool ValidSlotIndex(int index) { return index >= 0 && index < P11_MAX_SLOTS; }
int SlotsInUse() { return inUse; }
int ReaderCount() { return readers; }
void SetSlotCounts(int used, int readerCount) {
  inUse = used;
  readers = readerCount;
}

void SetFinalising(bool on) { finalising = on; }

void WipePin(char* pin) { OPENSSL_cleanse(pin, P11_PIN_SIZE); }

void KeepPin(char* buffer, const char* pin) {
  WipePin(buffer);
  // At most P11_PIN_SIZE - 1 characters are copied and the wiped buffer supplies the terminating
  // zero, so a longer PIN is cut; a null PIN leaves the buffer zeroed.
  if (pin) strncpy(buffer, pin, P11_PIN_SIZE - 1);
}

void CloseSlotSession(int index) {
  P11Slot& slot = slots[index];
  if (slot.session && slot.functions) {
    slot.functions->C_Logout(slot.session);
    slot.functions->C_CloseSession(slot.session);
  }
  slot.session = 0;
  // Only states above SLOT_BOUND are lowered; lower states stay.
  if (slot.state > SLOT_BOUND) slot.state = SLOT_BOUND;
}

void FreeRetired(int index) {
  for (STACK_OF(X509)* stack : slots[index].retired) FreeStack(stack);
  slots[index].retired.clear();
}

void ReleaseSlot(int index, bool keepModule) {
  P11Slot& slot = slots[index];
  ++slot.generation;
  if (slot.state > SLOT_BOUND) {
    // The certificates keep their method and a reference that LiveKeyRef no longer knows: the
    // host may be reading them on its own thread.
    slot.keyRefs.clear();
    Retire(slot, &slot.certs);
    Retire(slot, &slot.chain);
    CloseSlotSession(index);
  }
  // A PIN is kept for one token's session: the next session brings its own.
  WipePin(slot.pin);
  WipePin(slot.confirmedPin);
  // With keepModule the module and its functions stay loaded; a record below SLOT_BOUND keeps
  // everything except its wiped PINs.
  if (keepModule || slot.state < SLOT_BOUND) return;
  if (finalising && slot.module) slot.module->Finalize();
  slot.functions = nullptr;
  slot.module.reset();
  slot.keyRefs.clear();
  FreeStack(slot.certs);
  FreeStack(slot.chain);
  slot.certs = slot.chain = nullptr;
  FreeRetired(index);
  slot.state = SLOT_TOKEN;
}

void ClearSlotTable() {
  for (int i = 0; i < P11_MAX_SLOTS; ++i) {
    P11Slot& slot = slots[i];
    if (slot.state >= SLOT_BOUND || slot.module) {
      // Raising the state to at least SLOT_BOUND makes ReleaseSlot unload a module even on a
      // record whose state was lower.
      slot.state = std::max(slot.state, static_cast<int>(SLOT_BOUND));
      ReleaseSlot(i, false);
    }
    FreeStack(slot.certs);
    FreeStack(slot.chain);
    FreeRetired(i);
    WipePin(slot.pin);
    WipePin(slot.confirmedPin);
    // The fresh record keeps a generation one above the value after release.
    const unsigned long generation = slot.generation + 1;
    slot = P11Slot();
    slot.generation = generation;
  }
  inUse = readers = 0;
}

P11KeyRef* LiveKeyRef(const void* reference, const BIGNUM* modulus) {
  if (!reference || !modulus) return nullptr;
  for (P11Slot& slot : slots)
    for (const auto& ref : slot.keyRefs)
      if (ref.get() == reference) return BN_cmp(ref->modulus, modulus) == 0 ? ref.get() : nullptr;
  return nullptr;
}
