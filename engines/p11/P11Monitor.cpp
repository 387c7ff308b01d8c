#include "engines/p11/P11Monitor.h"

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engines/common/ModuleLog.h"
#include "engines/common/TextUtil.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Config.h"
#include "engines/p11/P11Dialogs.h"
#include "engines/p11/P11Module.h"
#include "engines/p11/P11Sessions.h"
#include "engines/p11/P11Slots.h"

namespace {

constexpr auto FIRST_PASS_WAIT = std::chrono::milliseconds(120000);
// How long a stop waits for the thread after each cancel: a cancel that came before the thread's
// next wait is lost, so it is sent again.
constexpr auto CANCEL_INTERVAL = std::chrono::milliseconds(200);
// A thread still held after this (a callback that does not return) is let go.
constexpr auto STOP_WAIT = std::chrono::seconds(10);

// One run of the monitor thread.
struct MonitorRun {
  SCARDCONTEXT context = 0;
  std::vector<std::string> readers;  // the thread's own copy of the names
  std::mutex mutex;
  std::condition_variable changed;
  bool firstPass = false;
  bool stopping = false;  // with the slot lock: no record is touched once it is set
  bool ended = false;
};

std::mutex monitorMutex;  // serialises start and stop
// The HSM keys whose module file is there but did not load at the last scan.
std::mutex unloadedMutex;
std::set<std::string> unloadedHsmModules;
bool started = false;
SCARDCONTEXT context = 0;
std::shared_ptr<MonitorRun> run;
std::thread monitorThread;
std::atomic<PseNotifyCallback> notify{nullptr};

void Signal(MonitorRun& r, bool MonitorRun::*flag) {
  std::lock_guard<std::mutex> guard(r.mutex);
  r.*flag = true;
  r.changed.notify_all();
}

// Applies one reader's change under the slot lock; the event to report, or 0 (the monitor is
// stopping, and the thread ends).
int ApplyChange(MonitorRun& r, int index, const SCARD_READERSTATE& state) {
  SlotLock lock = LockSlots();
  if (r.stopping) return 0;
  P11Slot& slot = SlotAt(index);
  slot.readerState = state;
  slot.readerState.szReader = slot.name;
  slot.readerState.cbAtr = std::min<DWORD>(state.cbAtr, MAX_ATR_SIZE);
  ++slot.generation;
  if ((state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE)) {
    slot.state = SLOT_TOKEN;
    ModuleLog(3, 0, "SmartCard inserita nel lettore %s", slot.name);
    return PSE_EVENT_INSERTED;
  }
  ReleaseSlot(index, true);
  // A reader whose module was never bound has no token left to know.
  if (slot.state < SLOT_BOUND) slot.state = SLOT_EMPTY;
  ModuleLog(3, 0, "SmartCard rimossa dal lettore %s", slot.name);
  return PSE_EVENT_REMOVED;
}

void MonitorReaders(std::shared_ptr<MonitorRun> r) {
  const DWORD count = static_cast<DWORD>(r->readers.size());
  std::vector<SCARD_READERSTATE> states(count);
  for (DWORD i = 0; i < count; ++i) {
    states[i] = {};
    states[i].szReader = r->readers[i].c_str();
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  bool running = true;
  for (DWORD handled = 0; running;) {
    LONG rv = SCardGetStatusChange(r->context, INFINITE, states.data(), count);
    if (rv != SCARD_S_SUCCESS) {
      if (rv != SCARD_E_CANCELLED) ModuleLog(1, static_cast<int>(rv), "Monitor lettori terminato: %s", pcsc_stringify_error(rv));
      break;
    }
    for (DWORD i = 0; i < count && running; ++i) {
      SCARD_READERSTATE& s = states[i];
      const DWORD difference = (s.dwEventState ^ s.dwCurrentState) & 0xFFFF;
      s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
      if (difference & SCARD_STATE_PRESENT) {
        int event = ApplyChange(*r, static_cast<int>(i), s);
        if (!event) running = false;
        PseNotifyCallback callback = notify.load();
        if (event && callback) {
          if (event == PSE_EVENT_INSERTED)
            callback(event, P11_ENGINE_NAME, static_cast<int>(i));
          else
            callback(event, nullptr, 0);
        }
      }
      if (++handled == count) Signal(*r, &MonitorRun::firstPass);
    }
  }
  Signal(*r, &MonitorRun::firstPass);
  Signal(*r, &MonitorRun::ended);
}

// Fills the records of the readers; their number.
int AddReaders(SCARDCONTEXT ctx) {
  DWORD length = 0;
  if (SCardListReaders(ctx, nullptr, nullptr, &length) != SCARD_S_SUCCESS || length == 0) return 0;
  std::vector<char> names(length, 0);
  if (SCardListReaders(ctx, nullptr, names.data(), &length) != SCARD_S_SUCCESS) return 0;
  names.back() = 0;
  SlotLock lock = LockSlots();
  int readers = 0;
  for (const char* name = names.data(); *name && readers < P11_MAX_SLOTS; name += strlen(name) + 1) {
    P11Slot& slot = SlotAt(readers);
    snprintf(slot.name, sizeof slot.name, "%s", name);
    slot.readerState = {};
    slot.readerState.szReader = slot.name;
    slot.readerState.dwCurrentState = SCARD_STATE_UNAWARE;
    ++readers;
  }
  SetSlotCounts(readers, readers);
  return readers;
}

std::string TokenLabel(const CK_TOKEN_INFO& token) {
  char label[sizeof token.label + 1] = {};
  memcpy(label, token.label, sizeof token.label);
  return TrimRightBlanks(label, -1);
}

struct HsmToken {
  CK_SLOT_ID id = 0;
  std::string name;  // of its record
};

// The module of an HSM entry; null (logged) when it cannot be had.
std::unique_ptr<P11Module> LoadHsmModule(const std::string& key, const std::string& value) {
  std::string error;
  std::string file = ModuleFileOf(value);
  std::unique_ptr<P11Module> module = file.empty() ? nullptr : P11Module::Load(file, &error);
  // Kept for its key below: the thread's flag tells of the module a reader's record was bound to.
  P11Module::TakeLoadFailure();
  if (!module)
    ModuleLog(1, P11_NO_TOKEN, "Modulo %s=%s non caricato: %s", key.c_str(), value.c_str(),
              file.empty() ? "file mancante" : error.c_str());
  std::lock_guard<std::mutex> guard(unloadedMutex);
  if (!module && !file.empty())
    unloadedHsmModules.insert(key);
  else
    unloadedHsmModules.erase(key);
  return module;
}

// The slots with a token of a started module.
std::vector<HsmToken> ModuleTokens(P11Module& module, const std::string& key) {
  CK_FUNCTION_LIST_PTR f = module.Functions();
  CK_INFO info = {};
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> ids;
  if (f->C_GetInfo(&info) == CKR_OK && f->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK) {
    ids.resize(count);
    if (f->C_GetSlotList(CK_TRUE, ids.data(), &count) != CKR_OK) count = 0;
    ids.resize(count);
  }
  std::vector<HsmToken> tokens;
  char name[P11_NAME_SIZE];
  for (CK_SLOT_ID id : ids) {
    CK_TOKEN_INFO token = {};
    if (f->C_GetTokenInfo(id, &token) == CKR_OK)
      snprintf(name, sizeof name, "%s [Slot:%s]", key.c_str(), TokenLabel(token).c_str());
    else
      snprintf(name, sizeof name, "%s [Slot:%lu]", key.c_str(), id);
    tokens.push_back({id, name});
  }
  return tokens;
}

// The next free record for an HSM token; false when the table is full. With the slot lock.
bool AddHsmRecord(const std::string& value, const HsmToken& token) {
  const int index = SlotsInUse();
  if (index >= P11_MAX_SLOTS) {
    ModuleLog(1, P11_NO_TOKEN, "Raggiunto il limite di %d slot: token %s non disponibile", P11_MAX_SLOTS,
              token.name.c_str());
    return false;
  }
  P11Slot& slot = SlotAt(index);
  snprintf(slot.name, sizeof slot.name, "%s", token.name.c_str());
  snprintf(slot.hsmModule, sizeof slot.hsmModule, "%s", value.c_str());
  slot.hsm = 1;
  slot.state = SLOT_TOKEN;
  slot.moduleSlotId = token.id;
  SetSlotCounts(index + 1, ReaderCount());
  return true;
}

// The slots with a token of the modules named HSM0 to HSM9, after the readers.
void ScanHsmModules() {
  {
    std::lock_guard<std::mutex> guard(unloadedMutex);
    unloadedHsmModules.clear();
  }
  for (int n = 0; n < P11_HSM_KEYS; ++n) {
    const std::string key = HsmKey(n);
    const std::string value = ReadAtrList(key);
    if (value.empty()) continue;
    {
      SlotLock lock = LockSlots();
      if (SlotsInUse() >= P11_MAX_SLOTS) {
        ModuleLog(1, P11_NO_TOKEN, "Raggiunto il limite di %d slot: voce %s non letta", P11_MAX_SLOTS, key.c_str());
        continue;
      }
    }
    std::unique_ptr<P11Module> module = LoadHsmModule(key, value);
    if (!module) continue;
    std::vector<HsmToken> tokens;
    if (module->Initialize() == CKR_OK) tokens = ModuleTokens(*module, key);
    {
      SlotLock lock = LockSlots();
      for (const HsmToken& token : tokens)
        if (!AddHsmRecord(value, token)) break;
    }
    module->Finalize();
  }
}

// Takes in the tokens of one HSM module found by a later scan: a token the table does not know
// gets a record, a free record whose token is now in another slot (made again: SoftHSM2 gives it
// a new one) follows it there, and a free record whose token the module no longer lists has no
// token. Records in use stay as they are. With the slot lock.
void PlaceHsmTokens(const std::string& key, const std::string& value, const std::vector<HsmToken>& tokens) {
  const std::string prefix = key + " [";
  auto ours = [&](int i) { return SlotAt(i).hsm && strncmp(SlotAt(i).name, prefix.c_str(), prefix.size()) == 0; };
  auto unused = [](int i) { return SlotAt(i).state < SLOT_BOUND && !SlotHasSessions(i); };
  auto listed = [&](const P11Slot& slot) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](const HsmToken& t) { return t.id == slot.moduleSlotId && t.name == slot.name; });
  };
  auto slotListed = [&](CK_SLOT_ID id) {
    return std::any_of(tokens.begin(), tokens.end(), [id](const HsmToken& t) { return t.id == id; });
  };
  for (const HsmToken& token : tokens) {
    int known = -1;
    int moved = -1;
    for (int i = 0; i < SlotsInUse() && known < 0; ++i) {
      const P11Slot& slot = SlotAt(i);
      if (!ours(i) || token.name != slot.name) continue;
      if (slot.moduleSlotId == token.id)
        known = i;
      else if (moved < 0 && unused(i) && !slotListed(slot.moduleSlotId))
        moved = i;
    }
    if (known >= 0) {
      if (unused(known)) SlotAt(known).state = SLOT_TOKEN;
    } else if (moved >= 0) {
      P11Slot& slot = SlotAt(moved);
      slot.moduleSlotId = token.id;
      snprintf(slot.hsmModule, sizeof slot.hsmModule, "%s", value.c_str());
      slot.state = SLOT_TOKEN;
      ModuleLog(3, 0, "Token %s nello slot %lu", slot.name, token.id);
    } else if (AddHsmRecord(value, token)) {
      ModuleLog(3, 0, "Nuovo token %s", token.name.c_str());
    }
  }
  for (int i = 0; i < SlotsInUse(); ++i)
    if (ours(i) && unused(i) && !listed(SlotAt(i))) SlotAt(i).state = SLOT_EMPTY;
}

}  // namespace

int StartReaderMonitor(PseNotifyCallback callback) {
  std::lock_guard<std::mutex> guard(monitorMutex);
  if (started) return 1;
  {
    SlotLock lock = LockSlots();
    ClearSlotTable();
  }
  if (callback) notify = callback;
  ScanNotice notice("Riconoscimento SmartCard in corso (Scansione Devices)");
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) ctx = 0;
  const int readers = ctx ? AddReaders(ctx) : 0;
  if (readers > 0) {
    auto r = std::make_shared<MonitorRun>();
    r->context = ctx;
    {
      SlotLock lock = LockSlots();
      for (int i = 0; i < readers; ++i) r->readers.push_back(SlotAt(i).name);
    }
    try {
      monitorThread = std::thread(MonitorReaders, r);
      run = r;
      std::unique_lock<std::mutex> wait(r->mutex);
      r->changed.wait_for(wait, FIRST_PASS_WAIT, [&] { return r->firstPass; });
    } catch (const std::system_error&) {
      ModuleLog(1, P11_NO_TOKEN, "Monitor lettori non avviato");
    }
  }
  ScanHsmModules();
  int inUse;
  {
    SlotLock lock = LockSlots();
    inUse = SlotsInUse();
  }
  if (inUse == 0) {
    if (ctx) SCardReleaseContext(ctx);
    ctx = 0;
  } else {
    started = true;
  }
  context = ctx;
  return started ? 1 : 0;
}

void RescanHsmModule(const std::string& key) {
  const std::string value = ReadAtrList(key);
  if (value.empty()) return;
  std::unique_ptr<P11Module> module = LoadHsmModule(key, value);
  if (!module) return;
  // A module stays started after the record that used it let it go, and a started module may
  // list only the tokens it had when it started: one that no record uses is started anew.
  CK_FUNCTION_LIST_PTR f = module->Functions();
  bool inUse = false;
  for (int i = 0; i < SlotsInUse() && !inUse; ++i) inUse = SlotAt(i).functions == f;
  if (!inUse) f->C_Finalize(nullptr);
  if (module->Initialize() == CKR_OK) PlaceHsmTokens(key, value, ModuleTokens(*module, key));
  module->Finalize();
}

bool HsmModuleDidNotLoad(const std::string& key) {
  std::lock_guard<std::mutex> guard(unloadedMutex);
  return unloadedHsmModules.count(key) > 0;
}

int StopReaderMonitor() {
  std::lock_guard<std::mutex> guard(monitorMutex);
  if (!started) return 0;
  if (std::shared_ptr<MonitorRun> r = run) {
    {
      SlotLock lock = LockSlots();
      r->stopping = true;
    }
    if (monitorThread.get_id() == std::this_thread::get_id()) {
      // Stopped from the monitor's own callback: the thread ends when the callback returns.
      monitorThread.detach();
    } else {
      const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
      bool ended = false;
      while (!ended && std::chrono::steady_clock::now() < deadline) {
        SCardCancel(r->context);
        std::unique_lock<std::mutex> wait(r->mutex);
        ended = r->changed.wait_for(wait, CANCEL_INTERVAL, [&] { return r->ended; });
      }
      if (ended) {
        monitorThread.join();
      } else {
        ModuleLog(1, 0, "Monitor lettori non terminato: lasciato proseguire");
        monitorThread.detach();
      }
    }
    run.reset();
  }
  if (context) SCardReleaseContext(context);
  context = 0;
  started = false;
  return 1;
}
