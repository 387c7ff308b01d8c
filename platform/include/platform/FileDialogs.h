// Qt's own file dialog as the suite shows it: sizes, dates and types in the programs' language
// (Italian), its detail columns sized for those texts and the dialog wide enough for them, and
// filters with Italian labels.
#pragma once

#include <QString>

class QFileDialog;

namespace platform {

enum class DialogPlace { OverOwner, ScreenCentre };

// Call after the dialog's options are set and before it is shown. OverOwner leaves the placing to
// Qt (over the owner window, when there is one).
void FitFileDialog(QFileDialog& dialog, DialogPlace place = DialogPlace::OverOwner);

// Every file dialog of Qt's own that the application shows from now on, those made by
// QFileDialog's static functions too, is fitted as FitFileDialog does when it is first shown
// (unless it was already). Called once per program by InstallQtTranslations.
void FitEveryFileDialog();

// A chooser's filter for the files of one type (extension with or without its dot: "txt",
// ".txt.p7m") and all files, each under an Italian label: "File .txt (*.txt);;Tutti i file (*)".
QString TypeFilter(const QString& extension);

}  // namespace platform
