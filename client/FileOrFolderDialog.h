// The browser of the command "Apri": the user picks one file or one folder. Its path field
// carries id 1152, its buttons 1 (OK) and 2 (Annulla).
#pragma once

#include <QString>

class QWidget;

namespace kdl {

inline constexpr const char* CHOOSER_TITLE = "Seleziona File o cartelle";
inline constexpr int CHOOSER_PATH_FIELD = 1152;

// The chosen absolute path; empty when cancelled.
QString ChooseFileOrFolder(QWidget* owner);

}  // namespace kdl
