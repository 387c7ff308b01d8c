// What an installation holds, besides the bus servers' activation files, that names its programs
// by absolute path for other programs to start them: KDL's desktop entry, the Dolphin service
// menus and the Nemo actions of the file managers' menu, and the line of the toolkit's .pth file
// that names the Python module's folder. The service's registration for the prefix brings them to
// the place a moved installation now has.
#pragma once

#include <string>

namespace wrapperservice {

// For the service's program at exePath in <prefix>/lib/lumadex: each of those entries found under
// <prefix> whose program (or module folder) lies in another installation's place is rewritten to
// name it beside exePath, its other lines as they were, 0644, in place of the very file that was
// read. One whose reader cannot start a program at the new place (GIO, Nemo: a '%' in the path)
// stays as it is, for a registration at a place without one to bring it there. What is not a
// regular file at an entry's name (a link, which is not followed, a FIFO, a folder) stays too.
// Nothing for a program elsewhere (a build's stage). False after a line on the error output for
// each entry that was not brought, and why.
bool BringInstalledEntries(const std::string& exePath);

}  // namespace wrapperservice
