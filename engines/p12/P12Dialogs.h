// The engine's dialogs, owned by the window the host gave, each run on the GUI thread. Where
// nobody can answer them (no GUI, or a platform that shows nothing) they answer as cancelled.
#pragma once

#include <string>

class QWidget;

// Control identifiers of the password dialog (101); the change dialog's are PinChangeControl.
enum P12DialogControl {
  IDC_P12_PASSWORD = 1000,
  IDC_P12_PROMPT = 1001,
};

// The open-file dialog for a .p12 or .pfx file, starting in startFolder. False when cancelled
// or when the path does not fit size - 1 characters.
bool ChooseP12File(const char* startFolder, char* path, int size);

// The password dialog; retry shows the prompt for a password that was wrong. False when
// cancelled. password receives at most size - 1 bytes.
bool AskP12Password(bool retry, char* password, int size);

// The change dialog: the old and the new password, each at most size - 1 bytes. False when
// cancelled.
bool AskP12PasswordChange(char* oldPassword, char* newPassword, int size);

// The folder browser of the configuration page, from the root of the file system. False when
// cancelled.
bool ChooseProfileFolder(QWidget* parent, std::string* folder);
