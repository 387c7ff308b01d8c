// The publisher's words, in Italian, for what in a list keeps the publisher's tool from signing
// it, each naming the line at fault. The installations log the same faults in English.
#pragma once
#include <string>

#include "updater/ListRules.h"
#include "updater/SourceFile.h"
#include "updater/UpdateList.h"

namespace updatra {

// Why a list read whole is no list: no "[UPD]" line opens a header.
std::string NoHeaderText(const ReadingNotes& notes);

// Why the reading of the list stopped (notes.stop), list holding what was read of it.
std::string ReadingStopText(const updMaincls& list, const ReadingNotes& notes);

// The rule of every installation that the list breaks.
std::string ListFaultText(const updMaincls& list, const ListFault& fault, const ReadingNotes& notes);

// What the record says of its file that the file on this machine belies.
std::string SourceMismatchText(const updMaincls& list, const SourceMismatch& mismatch, const ReadingNotes& notes);

}  // namespace updatra
