// The operations of the file list on the selected rows themselves: encrypt (20), protect (100),
// time stamp (70), decrypt and verify (60) and secure delete (90). Several files may travel as
// one group archive, a folder always travels as its folder archive.
#pragma once

#include "client/DocumentViews.h"

namespace kdl {

// Wipe modes: what happens to the plain files after the operation.
enum WipeMode : int { KEEP_PLAIN = 0, DELETE_PLAIN = 1, WIPE_PLAIN = 2 };

// 0 done, -1 refused or cancelled, or the first failing result code. Outputs join the list,
// rows whose files are gone leave it, and the last report is shown in the tree.
int ProcessSelected(DocumentViews& views, int operation, int wipeMode);

}  // namespace kdl
