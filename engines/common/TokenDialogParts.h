// What the token engines' modal dialogs share: edits for secrets whose copies are wiped, raising a
// dialog whenever it is shown, the OK/Cancel row, and the dialog that changes a PIN or PUK. Every
// function here runs on the GUI thread.
#pragma once

#include <functional>
#include <string>

class QBoxLayout;
class QDialog;
class QLineEdit;
class QWidget;

// Control identifiers of the change dialog (103).
enum PinChangeControl {
  IDC_PINCHANGE_NEW = 1001,
  IDC_PINCHANGE_CONFIRM = 1002,
  IDC_PINCHANGE_OLD = 1003,
  IDC_PINCHANGE_MESSAGE = 1004,
  IDC_PINCHANGE_OLD_LABEL = 1005,
  IDC_PINCHANGE_NEW_LABEL = 3001,
  IDC_PINCHANGE_CONFIRM_LABEL = 3004,
};

// A password edit numbered id that takes at most maxLength characters.
QLineEdit* NewSecretEdit(QWidget* parent, int id, int maxLength);

// Copies the edit's text into out (cut to size - 1 bytes) and empties the edit. Qt's own buffers
// cannot be wiped; the copies made here are.
void TakeSecret(QLineEdit* edit, char* out, int size);

// Brings the dialog to the front each time it is shown.
void RaiseWhenShown(QWidget* dialog);

// OK (IDOK, default button) and "Annulla" (IDCANCEL, rejects) at the right of a new row; onOk
// decides whether OK closes the dialog.
void AddOkCancelRow(QDialog* dialog, QBoxLayout* layout, const std::function<void()>& onOk);

// The texts of the change dialog; the defaults change a PIN.
struct PinChangeTexts {
  std::string caption = "Cambio Pin";
  std::string oldLabel = "Pin:";
  std::string newLabel = "Nuovo Pin:";
  std::string confirmLabel = "Conferma:";
  std::string tooShort = "Pin mancante o inferiore a 4 car. Reinserisci.";
  std::string mismatch = "Errore di conferma Pin. Reinserisci.";
};

// The change dialog: OK is taken only with an old value and a confirmed new value of at least 4
// characters (each at most 63); otherwise the complaint shows and the three edits are emptied.
// The old and new values go to oldOut and newOut (size bytes each). prepare, when given, sees
// the dialog before it is shown. False when cancelled.
bool RunPinChangeDialog(QWidget* owner, const PinChangeTexts& texts, const char* objectName, char* oldOut,
                        char* newOut, int size, const std::function<void(QWidget*)>& prepare = {});
