// Dialogs whose controls are addressed by number, as their templates numbered them: each
// control carries its identifier in the property "controlId".
#pragma once
#include <string>

#include "platform/Hwnd.h"

class QWidget;

namespace platform {

inline constexpr const char* CONTROL_ID_PROPERTY = "controlId";

void SetControlId(QWidget* control, int id);
QWidget* FindControl(QWidget* dialog, int id);
// Text of a label, button, group box, line or text edit, or combo box; false when no such control.
bool SetControlText(QWidget* dialog, int id, const std::string& text);
std::string GetControlText(QWidget* dialog, int id);

}  // namespace platform
