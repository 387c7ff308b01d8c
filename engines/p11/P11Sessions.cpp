/*
 * Keeps the sessions in a vector searched linearly by id. Ids come from a counter that only
 * TakeAllSessions resets, so each id is unique until then.
 */
#include "engines/p11/P11Sessions.h"

#include <algorithm>

namespace {

std::vector<P11Session> sessions;
int nextId = 0;

std::vector<P11Session>::iterator Find(int id) {
  return std::find_if(sessions.begin(), sessions.end(), [id](const P11Session& s) { return s.id == id; });
}

}  // namespace

int AddSession(int slot) {
  // A session starts with refCount 1, so one ReleaseSessionRef forgets it.
  sessions.push_back({nextId, 1, slot});
  return nextId++;
}

int SessionSlot(int id) {
  auto it = Find(id);
  return it == sessions.end() ? -1 : it->slot;
}

bool ReleaseSessionRef(int id, int* slot, bool* gone) {
  auto it = Find(id);
  if (it == sessions.end()) return false;
  *slot = it->slot;
  *gone = --it->refCount <= 0;
  // The slot number is copied out before the entry is erased.
  if (*gone) sessions.erase(it);
  return true;
}

bool SlotHasSessions(int slot) {
  return std::any_of(sessions.begin(), sessions.end(), [slot](const P11Session& s) { return s.slot == slot; });
}

std::vector<P11Session> TakeAllSessions() {
  std::vector<P11Session> all;
  all.swap(sessions);
  nextId = 0;
  return all;
}
