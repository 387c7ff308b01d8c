// The engine's sessions: the host holds only their ids, each session names a slot record. The
// list shares the slot lock.
#pragma once

#include <vector>

struct P11Session {
  int id = 0;
  int refCount = 1;
  int slot = 0;
};

// Each with the slot lock held.
int AddSession(int slot);
// The session's slot record, or -1 for an unknown session.
int SessionSlot(int id);
// Lowers the reference count and forgets the session at 0 (*gone set); false for an unknown one.
bool ReleaseSessionRef(int id, int* slot, bool* gone);
bool SlotHasSessions(int slot);
// Every session, forgotten; the counter starts again at 0.
std::vector<P11Session> TakeAllSessions();
