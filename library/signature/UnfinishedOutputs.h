// For the signing service, which may have to end while a call is still writing: the library's
// outputs that are not complete yet leave nothing behind. Outputs are written to files without a
// name where the file system allows it, which vanish with the process anyway; elsewhere their
// named temporary files are removed here.
#pragma once

extern "C" {
// Removes the temporary files of the outputs still being written; their targets stay as they
// were. Safe from any thread; the calls writing them fail if they go on.
__attribute__((visibility("default"))) void LumadexRemoveUnfinishedOutputs(void);
}
