// Secure deletion of a folder's tree, file by file through the signing service.
#pragma once

#include <QString>

#include <functional>

namespace shellext {

// Wipes one file; returns the service's code, or a negative bus failure.
using WipeOneFile = std::function<int(const QString& path, int& code)>;

// Regular files go to wipe; a link is removed, never followed; FIFOs, sockets and devices are
// left; folders on another file system (a mount) are not entered. Each folder emptied is
// removed. Returns 0, 1 when no secure-erase engine is installed (the first file stops the wipe)
// or the failed call's bus failure.
int WipeFolder(const QString& folder, const WipeOneFile& wipe);

}  // namespace shellext
