// Texts of result codes: the built-in Italian table, overridable key by key through section
// "ERRORCODES" of the localised-text file ("ERR_<code>").
#pragma once

// The text of one code, "Errore" when the code has none. The pointer is either constant or the
// calling thread's own 256-byte buffer, and stays valid until that thread calls again.
const char* GetErrorText(int code);

// The text shown to the user: empty for success, "Codice Errore:<code>" for a code without a
// text. Lives in the calling thread's own 512-byte buffer until that thread calls again.
const char* FormatErrorText(int code);

// Copies FormatErrorText(code) into buf, cut to size - 1 characters and always terminated; with a
// null buf or a size of 0 or less nothing is written. Returns the length of the whole text, so a
// caller can ask for the length first and size its buffer.
int CopyErrorText(int code, char* buf, int size);
