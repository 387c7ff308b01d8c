// Dialogs built from the templates of the resource library (or any template text of the same
// form): caption, size in dialog units, font, styles and controls with their numeric ids. Sizes
// are converted with the real font, so a dialog keeps its proportions whatever the font is.
//
// Kinds of control and what they become:
//   static, picture -> QLabel (plain text, wrapped; a picture has no text and is a place to draw)
//   icon            -> QLabel showing the library's icon "image" at its own size
//   button          -> QPushButton; checkbox -> QCheckBox; groupbox -> QGroupBox
//   edit            -> QLineEdit, or QPlainTextEdit with the style "multiline"
//   listview        -> QTreeWidget as a report list (header, no root decoration, not sorted)
//   treeview        -> QTreeWidget without header
// Each control carries its id (DialogControls.h); id -1 marks a control nobody addresses.
// The dialog ends as its Windows counterpart did: button 1 with 1 (IDOK), button 2, Escape and
// the close button with 2 (IDCANCEL). A modeless dialog is shown by its owner.
// Built only on the GUI thread of a widget application; elsewhere (a headless program) refused.
#pragma once
#include <QByteArray>
#include <QRect>

#include <string>

class QDialog;
class QWidget;

namespace platform {

// The library's dialog template id; null with the reason (naming the template) when it is
// missing or refused. The dialog's object name is "dialog<id>".
QDialog* BuildDialog(int id, QWidget* parent, std::string* error = nullptr);
// A template given as text; name names it in messages and becomes the dialog's object name.
// Refused: text that is not a template, a control without id, an unknown kind or style, a text
// longer than 259 bytes of UTF-8.
QDialog* BuildDialogFromTemplate(const QByteArray& text, const std::string& name, QWidget* parent,
                                 std::string* error = nullptr);

// A rectangle in dialog units of a built dialog, in pixels of that dialog (MapDialogRect).
QRect MapDialogRect(const QWidget* dialog, const QRect& units);

// Sizes a window to tenths/10 of the desktop's width and height and centres it there.
void SizeToDesktop(QWidget* window, int tenths);

}  // namespace platform
