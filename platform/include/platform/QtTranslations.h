// Qt's own texts (the file chooser, the standard buttons of message boxes and button boxes) in
// the suite's language, Italian, and Qt's dates, sizes and file types in the Italian locale.
#pragma once

namespace platform {

// Makes Italian (Italy) the application's default locale, whatever the environment's, shows every
// file dialog's sizes, dates and types in it (FitEveryFileDialog), and installs the system's Qt
// translations for Italian (qtbase_it.qm in Qt's translations folder); called once by each
// program right after its application object is made. False when there is no application (then
// nothing is done), or, with a line on standard error, when the file is missing (Qt's texts then
// stay English).
bool InstallQtTranslations();

}  // namespace platform
