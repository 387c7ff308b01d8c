// Secure deletion of a folder's tree, file by file through the signing service.
#pragma once

#include <QString>

#include <functional>

namespace shellext {

// Wipes one file: 0 with the service's code in code, or a negative bus failure.
using WipeOneFile = std::function<int(const QString& path, int& code)>;
// Asks whether files can be wiped at all, as WipeOneFile answers (code 1: no secure-erase engine).
using CheckWipe = std::function<int(int& code)>;

// What a file is counted as when its path is not UTF-8: no bus text could name it to the
// service, which would take the path for another file's, so it is left (the input's code).
inline constexpr int UNNAMED_FILE = 20100;

// Regular files go to wipe; a link is removed, never followed; FIFOs, sockets and devices are
// left; folders of another mount (another file system, or a bind mount) are not entered. The tree
// is walked through the folders' descriptors, and the removal goes through the same folders. The
// files are wiped first, and only then are the links and each folder emptied removed: without a
// secure-erase engine (code 1, told by the first file, or by check when the tree holds no file)
// nothing at all is removed. Returns 0 or the failed call's bus failure; code: 0 when every file
// was wiped, else the first code that was not 0 (UNNAMED_FILE when the others were). Code 1
// stops the wipe; the others go on with the next file.
int WipeFolder(const QString& folder, const WipeOneFile& wipe, const CheckWipe& check, int& code);

}  // namespace shellext
