// Result codes of the PKCS#11 token engine and the sizes of its records.
#pragma once

enum P11Result {
  P11_OK = 0,
  P11_FAILED = 1,               // unknown session, refused step, cancelled change
  P11_WRONG_PIN = 11103,        // the token refused the PIN the caller gave
  P11_SESSION_LOST = 11110,     // the token's session, or the key in it, went away under an operation
  P11_NO_TOKEN = 11115,         // no reader or HSM slot, none chosen, no usable token, or it was removed
  P11_SESSION_FAILED = 11116,   // the token's session could not be opened, the login failed, or the
                                // module named for the slot did not load
  P11_CANCELLED = 11117,        // the user cancelled the PIN request
  P11_NO_DISPLAY = 11118,       // the PIN was needed, but no display to ask for it on
  P11_PIN_LOCKED = 11119,       // the token refuses every login: its PIN is locked
};

constexpr int P11_MAX_SLOTS = 30;
// Room of a PIN or PUK, terminator included: at most 63 characters are kept.
constexpr int P11_PIN_SIZE = 64;
constexpr int P11_NAME_SIZE = 256;
constexpr int P11_SUBJECT_SIZE = 1024;
constexpr int P11_PATH_SIZE = 1024;
// Values of Pkcs11Eng.ini, terminator included.
constexpr int P11_INI_VALUE_SIZE = 4096;
// Records beyond this number are never offered without asking.
constexpr int P11_AUTO_CHOICE_LIMIT = 21;
