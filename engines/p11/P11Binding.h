// Which slot record a session is opened on, and the PKCS#11 module that serves it: chosen from
// the card's ATR through Pkcs11Eng.ini, or named by the HSM entry, or picked by the user.
#pragma once

#include <string>

#include "engines/p11/P11Slots.h"

// The slot argument of OpenSession.
struct SlotRequest {
  int index = -2;          // a record number; -1 the first record with a token; -2 ask
  std::string hsmKey;      // "HSM0" to "HSM9" for an HSM slot, else empty
  unsigned long hsmSlot = 0;  // the module's slot number under hsmKey
  std::string hsmLabel;    // or the label of its token
};

// Null or empty: ask. "HSMn" followed by a slot number or a token label (alone, or as the
// record names it, "[Slot:...]") names an HSM slot. Anything else is a record number, read as
// C's string-to-integer conversion reads it.
SlotRequest ParseSlotArgument(const char* slot);

// Chooses the record and binds its module (asking the user where the request says so, or where
// no module is known); true when *index has a bound module. The caller holds the slot lock, which
// is let go while a dialog is shown.
bool ResolveSlot(SlotLock& lock, const SlotRequest& request, int* index);

// Set the first time a module list reaches "nolib"; from then on a missing module file leads
// to the user's choice at once.
bool NoLibraryMark();
