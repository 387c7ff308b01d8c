// The readers and HSM slots of the machine in the slot table, and the reader monitor: a thread
// that waits for PC/SC changes, updates the reader records and reports insertions (event 1 with
// "P11_ENGINE" and the record number) and removals (event 2 with null and 0) to the notify
// callback. The callback is called with no lock held.
#pragma once

#include <string>

#include "library/core/EngineData.h"

// 1 when at least one slot record exists (found now or by an earlier start), 0 when none. The
// first start after a stop scans from scratch, and waits (at most 120 s) for the monitor's first
// pass, which reports the tokens already present. A non-null callback is kept for the events.
int StartReaderMonitor(PseNotifyCallback callback);

// Looks at the module of one HSM key (HSM0 to HSM9) again for tokens made since it was last
// looked at (the caller holds the slot lock): a token that no record names gets one, and a free
// record whose token was made again in another slot follows it. Records in use are left as they
// are.
void RescanHsmModule(const std::string& key);

// Whether the module file named by the HSM key (HSM0 to HSM9) is there but did not load at the
// latest scan.
bool HsmModuleDidNotLoad(const std::string& key);

// 1 when it stopped a started monitor (its thread has ended), 0 otherwise.
int StopReaderMonitor();
