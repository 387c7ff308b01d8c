/*
 * Turns the slot argument of a session into a slot record with a bound PKCS#11 module.
 * ParseSlotArgument splits the text into an HSM key with a slot number or token label, or a record
 * number. ResolveSlot then finds the record, rescanning the HSM module or asking the user through
 * ChooseRecord where needed. For a record with a token but no module, it runs BindModule, which
 * walks the module list and calls TryModule on each file until one serves the record. The caller's
 * slot lock is let go only around dialogs and the retry pause; after each re-lock the record's
 * generation is compared, and a change ends the attempt.
 */
#include "engines/p11/P11Binding.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engines/common/ModuleLog.h"
#include "engines/common/TextUtil.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Config.h"
#include "engines/p11/P11Dialogs.h"
#include "engines/p11/P11Monitor.h"

namespace {

// Wait between module attempts, taken with the slot lock let go.
constexpr auto RETRY_PAUSE = std::chrono::seconds(1);
// "HSM" plus one digit, as in "HSM3".
constexpr size_t HSM_KEY_LENGTH = 4;

// Once set it is never cleared here: from then on a name with no file goes straight to the manual
// choice.
std::atomic<bool> noLibraryMark{false};

// Drops trailing blanks and leading blanks and colons: for "HSM1: 2" the rest ": 2" becomes "2".
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t first = text.find_first_not_of(" \t:");
  return first == std::string::npos ? std::string() : text.substr(first);
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return isdigit(c); });
}

std::string HsmRecordName(const std::string& key, const std::string& slot) { return key + " [Slot:" + slot + "]"; }

// First record in use that is an HSM record under the key and matches the request; -1 when none
// does. The prefix ends in " [" so that "HSM1" matches only "HSM1 [...]" names.
int FindHsmRecord(const SlotRequest& request) {
  const std::string prefix = request.hsmKey + " [";
  for (int i = 0; i < SlotsInUse(); ++i) {
    const P11Slot& slot = SlotAt(i);
    if (!slot.hsm || strncmp(slot.name, prefix.c_str(), prefix.size()) != 0) continue;
    // With a label, only the record name counts; with a number, either the module's own slot id or
    // the name written with that number matches, e.g. "HSM1 [Slot:2]" for slot 2.
    if (!request.hsmLabel.empty() ? slot.name == HsmRecordName(request.hsmKey, request.hsmLabel)
                                  : (slot.moduleSlotId == request.hsmSlot ||
                                     slot.name == HsmRecordName(request.hsmKey, std::to_string(request.hsmSlot))))
      return i;
  }
  return -1;
}

// The record for an index of -1 or -2; -1 when the user cancelled.
int ChooseRecord(SlotLock& lock, int index) {
  std::vector<int> withToken;
  for (int i = 0; i < SlotsInUse(); ++i)
    if (SlotAt(i).state > SLOT_EMPTY) withToken.push_back(i);
  // No record with a token: 0 is returned and the caller's state check decides.
  if (withToken.empty()) return 0;
  // -1 takes the first record with a token; -2 also takes it without asking when it is the only
  // one and below the auto-choice limit, so a lone token in record 25 still opens the list.
  if (index == -1 || (withToken.size() == 1 && withToken[0] < P11_AUTO_CHOICE_LIMIT)) return withToken[0];
  std::vector<std::string> names;
  for (int i : withToken) names.push_back(SlotAt(i).name);
  const std::string caption = P11Text("SELECT_READER_TITLE", "Seleziona lo Smart Card Slot");
  const std::string label = P11Text("SELECT_READER", "Seleziona il lettore di smartcard");
  // The list is modal, so the lock is let go while it shows; the chosen position maps back through
  // withToken taken before.
  lock.unlock();
  int chosen = ChooseFromList(caption, label, names);
  lock.lock();
  return chosen >= 0 && chosen < static_cast<int>(withToken.size()) ? withToken[chosen] : -1;
}

// slotDescription is blank-padded with no terminator, so it is copied into a zeroed buffer one
// byte larger and then trimmed. When C_GetSlotInfo fails *ok is false and the text is empty.
std::string SlotDescription(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID id, bool* ok) {
  CK_SLOT_INFO info = {};
  *ok = f->C_GetSlotInfo(id, &info) == CKR_OK;
  char description[sizeof info.slotDescription + 1] = {};
  memcpy(description, info.slotDescription, sizeof info.slotDescription);
  return TrimRightBlanks(description, -1);
}

// The module's slot that serves the record: an HSM record's own; for a reader, the one whose
// description occurs in the reader's name, tried first at the record number plus one (where
// modules put the PC/SC reader of that position), then at the record number, then in turn.
bool FindModuleSlot(const P11Slot& slot, int index, CK_FUNCTION_LIST_PTR f, const std::vector<CK_SLOT_ID>& list,
                    CK_SLOT_ID* found) {
  if (slot.hsm) {
    *found = slot.moduleSlotId;
    return true;
  }
  auto serves = [&](CK_SLOT_ID id) {
    bool ok = false;
    std::string description = SlotDescription(f, id, &ok);
    // The ok check matters: an empty description would occur in every reader name.
    return ok && strstr(slot.name, description.c_str()) != nullptr;
  };
  // For record 2 the ids tried are 3, 2, then each listed one; ids may repeat and the first that
  // serves wins.
  std::vector<CK_SLOT_ID> candidates = {static_cast<CK_SLOT_ID>(index) + 1, static_cast<CK_SLOT_ID>(index)};
  candidates.insert(candidates.end(), list.begin(), list.end());
  for (CK_SLOT_ID id : candidates)
    if (serves(id)) {
      *found = id;
      return true;
    }
  return false;
}

// Loads the module file and finds the record's slot in it; the module stays with the record.
bool TryModule(int index, const std::string& file) {
  P11Slot& slot = SlotAt(index);
  std::string error;
  std::unique_ptr<P11Module> module = P11Module::Load(file, &error);
  if (!module) {
    ModuleLog(1, P11_NO_TOKEN, "Modulo pkcs11 %s non caricato: %s", file.c_str(), error.c_str());
    return false;
  }
  CK_FUNCTION_LIST_PTR f = module->Functions();
  CK_INFO info = {};
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> list;
  CK_SLOT_ID candidate = 0;
  CK_TOKEN_INFO token = {};
  // Each step runs only after the previous one succeeded, so rv keeps the first failure.
  CK_RV rv = module->Initialize();
  if (rv == CKR_OK) rv = f->C_GetInfo(&info);
  // The usual two calls: the count first, then the ids; CK_TRUE lists only slots with a token
  // present.
  if (rv == CKR_OK) rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv == CKR_OK) {
    list.resize(count);
    rv = f->C_GetSlotList(CK_TRUE, list.data(), &count);
    list.resize(rv == CKR_OK ? count : 0);
  }
  // No serving slot is reported with the same log line as a failing call.
  if (rv == CKR_OK && !FindModuleSlot(slot, index, f, list, &candidate)) rv = CKR_SLOT_ID_INVALID;
  if (rv == CKR_OK) rv = f->C_GetTokenInfo(candidate, &token);
  if (rv != CKR_OK) {
    ModuleLog(1, P11_NO_TOKEN, "Modulo pkcs11 %s non utilizzabile per %s (0x%lX)", file.c_str(), slot.name, rv);
    // Finalized here; the module itself is released when the unique pointer leaves scope.
    module->Finalize();
    return false;
  }
  // The record now owns the module, which keeps the function list valid; SLOT_BOUND lets
  // ResolveSlot skip binding next time.
  slot.functions = f;
  slot.module = std::move(module);
  slot.moduleSlotId = candidate;
  slot.state = SLOT_BOUND;
  ModuleLog(3, 0, "Modulo pkcs11 %s per %s", file.c_str(), slot.name);
  return true;
}

bool BindModule(SlotLock& lock, int index) {
  P11Slot& slot = SlotAt(index);
  // Compared after every unlock: a different value means the record changed while the lock was let
  // go.
  const unsigned long generation = slot.generation;
  // An earlier binding of this record (its token came back since) gives way to the new one.
  slot.functions = nullptr;
  slot.module.reset();
  std::string atrKey;
  std::string list;
  if (slot.hsm) {
    list = slot.hsmModule;
  } else {
    // At most MAX_ATR_SIZE bytes of the ATR are read, whatever cbAtr says.
    atrKey = AtrKey(slot.readerState.rgbAtr, std::min<unsigned long>(slot.readerState.cbAtr, MAX_ATR_SIZE));
    list = ReadAtrList(atrKey);
  }
  const std::vector<std::string> names = ModuleNames(list);
  size_t next = 0;
  for (;;) {
    // Once the list is used up, every turn yields "nolib", so the loop ends only on success,
    // refusal, cancel or a changed record.
    const std::string name = next < names.size() ? names[next++] : std::string(P11_NOLIB);
    std::string file;
    if (IsNoLib(name))
      noLibraryMark = true;
    else
      file = ModuleFileOf(name);
    bool manual = false;
    if (file.empty()) {
      // Before the mark is set, a name without a file is skipped: for the list "a,b" with neither
      // present, both are skipped, then "nolib" sets the mark and the notice shows.
      if (!noLibraryMark) continue;
      const std::string text = P11Text("SELECT_P11DLL",
                                       "Nessuna libreria pkcs11 valida trovata.\r\nVuoi selezionarne una manualmente?");
      lock.unlock();
      if (ShowSmartCardNotice(text, 3) == 1) file = ChoosePkcs11Module();
      lock.lock();
      if (file.empty() || slot.generation != generation) return false;
      manual = true;
    }
    if (TryModule(index, file)) {
      // A manually chosen file replaces the card's [ATRList] value; HSM records have no ATR key
      // and are not written.
      if (manual && !atrKey.empty()) WriteAtrList(atrKey, RememberedModuleName(file));
      return true;
    }
    // Cards often need a moment after a module gave up on them.
    lock.unlock();
    std::this_thread::sleep_for(RETRY_PAUSE);
    lock.lock();
    if (slot.generation != generation) return false;
  }
}

}  // namespace

SlotRequest ParseSlotArgument(const char* slot) {
  SlotRequest request;
  if (!slot || !*slot) return request;
  // Only "HSM" is compared without case; the fourth character is taken as given and upper-cased,
  // so "hsm2 [Slot:5]" gives key "HSM2" and slot 5.
  if (strncasecmp(slot, "HSM", 3) == 0) {
    request.hsmKey = std::string(slot, strnlen(slot, HSM_KEY_LENGTH));
    std::transform(request.hsmKey.begin(), request.hsmKey.end(), request.hsmKey.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    std::string rest = strlen(slot) > HSM_KEY_LENGTH ? Trimmed(slot + HSM_KEY_LENGTH) : std::string();
    // More than seven characters, so the brackets hold at least one: "[Slot:12]" leaves "12".
    if (rest.size() > 7 && rest.compare(0, 6, "[Slot:") == 0 && rest.back() == ']') rest = rest.substr(6, rest.size() - 7);
    // An empty rest reads as slot 0; digits such as "007" read as 7; anything else is a label.
    if (rest.empty() || AllDigits(rest))
      request.hsmSlot = strtoul(rest.c_str(), nullptr, 10);
    else
      request.hsmLabel = rest;
    return request;
  }
  // Read as strtol reads it: "abc" gives 0, "3x" gives 3.
  request.index = static_cast<int>(strtol(slot, nullptr, 10));
  return request;
}

bool ResolveSlot(SlotLock& lock, const SlotRequest& request, int* index) {
  int record = -1;
  if (!request.hsmKey.empty()) {
    record = FindHsmRecord(request);
    // A token made after the modules were looked at, or made again in another slot, is looked
    // for before the answer is that there is none.
    if (record < 0 || SlotAt(record).state < SLOT_BOUND) {
      // Rescanned both when no record matches and when the match has no module bound yet.
      RescanHsmModule(request.hsmKey);
      record = FindHsmRecord(request);
    }
  } else if (request.index < -2 || request.index >= P11_MAX_SLOTS) {
    return false;
  } else {
    record = request.index >= 0 ? request.index : ChooseRecord(lock, request.index);
  }
  if (record < 0) return false;
  *index = record;
  const int state = SlotAt(record).state;
  if (state == SLOT_EMPTY) return false;
  // States are ordered: anything from SLOT_BOUND up already has a module, anything between
  // SLOT_EMPTY and it has a token waiting for one.
  if (state >= SLOT_BOUND) return true;
  return BindModule(lock, record);
}

bool NoLibraryMark() { return noLibraryMark; }
