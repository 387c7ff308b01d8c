// Result codes of the PKCS#12 file engine and of its protected files.
#pragma once

enum P12Result {
  P12_OK = 0,
  P12_NO_FILE = 11101,
  P12_CANNOT_OPEN = 11102,
  P12_WRONG_PASSWORD = 11103,
  P12_NOT_PKCS12 = 11104,
  P12_HEADER_NOT_WRITTEN = 11105,
  P12_CANCELLED = 11106,
  P12_CONTENTS_UNREADABLE = 11107,
  P12_SUBJECT_MISMATCH = 11108,
  P12_NO_KEY = 11109,
  P12_UNKNOWN_SESSION = 11110,  // no such session, or its file holds other bytes than it read
  P12_STORE_ADD_FAILED = 11111,
  P12_STORE_OPEN_FAILED = 11112,
  P12_IMPORT_FAILED = 11113,
  P12_NOT_SUPPORTED = 11114,
  P12_NO_DISPLAY = 11118,  // the password was to be asked, but there is no display to ask on
};

// Room of a password as the engine keeps it, terminator included.
constexpr int P12_PASSWORD_SIZE = 256;
// Room of a file path, terminator included.
constexpr int P12_PATH_SIZE = 1024;
