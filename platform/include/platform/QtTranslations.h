// Qt's own texts (the file chooser, the standard buttons of message boxes and button boxes) in
// the suite's language, Italian.
#pragma once

namespace platform {

// Installs the system's Qt translations for Italian (qtbase_it.qm in Qt's translations folder)
// into the running application; called once by each program right after its application object
// is made. False, with a line on standard error, when there is no application or the file is
// missing: Qt's texts then stay English and nothing else changes.
bool InstallQtTranslations();

}  // namespace platform
