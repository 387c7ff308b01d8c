// Secure deletion of a folder's tree, file by file through the signing service.
#pragma once

#include <QString>

#include <functional>

namespace shellext {

// Wipes one file: 0 with the service's code in code, or a negative bus failure.
using WipeOneFile = std::function<int(const QString& path, int& code)>;

// Regular files go to wipe; a link is removed, never followed; FIFOs, sockets and devices are
// left; folders on another file system (a mount) are not entered. Each folder emptied is
// removed. Returns 0 or the failed call's bus failure; code: 0 when every file was wiped, else
// the first file's code that was not 0. Code 1 (no secure-erase engine installed) stops the wipe
// at that file; the others go on with the next file.
int WipeFolder(const QString& folder, const WipeOneFile& wipe, int& code);

}  // namespace shellext
