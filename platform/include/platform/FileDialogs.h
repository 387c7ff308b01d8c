// Qt's own file dialog as the suite shows it: its detail columns sized for the texts this
// program shows (Italian headings, dates in the user's format) and the dialog wide enough for
// them.
#pragma once

class QFileDialog;

namespace platform {

enum class DialogPlace { OverOwner, ScreenCentre };

// Call after the dialog's options are set and before it is shown. OverOwner leaves the placing to
// Qt (over the owner window, when there is one).
void FitFileDialog(QFileDialog& dialog, DialogPlace place = DialogPlace::OverOwner);

}  // namespace platform
