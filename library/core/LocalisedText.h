// Texts from the localised-text file "VtrCoreLocRes.cfg", each with a built-in default.
#pragma once

#define LOCALISED_TEXT_FILE "VtrCoreLocRes.cfg"

// mode 0: the key's text (defaultText when missing) into the buffer bufOrWindow of sizeOrFlags
//         bytes; returns the buffer.
// mode 1: bufOrWindow is a dialog; fills its caption and controls from the keys that begin with
//         the prefix key; returns null.
// mode 2: shows the text as a message box (message|caption) owned by the window bufOrWindow with
//         style sizeOrFlags; returns the button pressed, cast to the pointer.
// other : null.
const char* GetLocalisedString(int mode, const char* section, const char* key,
                               const char* defaultText, void* bufOrWindow, int sizeOrFlags);

// Full path of the localised-text file, resolved once per process.
const char* LocalisedTextFilePath();
