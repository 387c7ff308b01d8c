// Secure deletion of a folder's tree, file by file through the signing service.
#pragma once

#include <QString>

#include <functional>

namespace shellext {

// Wipes one file: 0 with the service's code in code, or a negative bus failure.
using WipeOneFile = std::function<int(const QString& path, int& code)>;
// Asks whether files can be wiped at all, as WipeOneFile answers (code 1: no secure-erase engine).
using CheckWipe = std::function<int(int& code)>;

// Regular files go to wipe; a link is removed, never followed; FIFOs, sockets and devices are
// left; folders on another file system (a mount) are not entered. The files are wiped first, and
// only then are the links and each folder emptied removed: without a secure-erase engine (code 1,
// told by the first file, or by check when the tree holds no file) nothing at all is removed.
// Returns 0 or the failed call's bus failure; code: 0 when every file was wiped, else the first
// code that was not 0. Code 1 stops the wipe; the others go on with the next file.
int WipeFolder(const QString& folder, const WipeOneFile& wipe, const CheckWipe& check, int& code);

}  // namespace shellext
