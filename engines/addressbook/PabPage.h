// The engine's configuration page (dialog 103): the settings, and a button that opens the book.
#pragma once

#include "platform/Hwnd.h"

class QWidget;

namespace pab {

void BuildPabPage(QWidget* page);

// The page alone in a sheet of its own; the host never calls it.
int ShowPabConfigSheet(HWND owner);

}  // namespace pab
