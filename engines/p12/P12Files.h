// How the engine opens and saves every PKCS#12 file, protected or not.
#pragma once

#include <openssl/pkcs12.h>

#include "engines/p12/ProtectedP12.h"

// Reads file (with its header line when it has one, whose password then replaces the given one)
// and checks the password against the MAC; an empty password is asked for with the password
// dialog until one verifies. passwordOut (P12_PASSWORD_SIZE bytes) receives the password that
// opened it, digest the digest of the bytes read. 0, 11101, 11102, 11103 (wrong, cancelled, or a
// header made elsewhere), 11104, or 11118 (a password to ask for and no display to ask on).
int OpenFile(const char* password, const char* file, PKCS12** structure, int* hadHeader, char* passwordOut,
             P12Digest* digest = nullptr);

// Writes structure to file under newPassword (with a header line holding it when withHeader),
// replacing the file only once the new contents are complete and verified; digest receives the
// digest of the bytes written. 0, 11101, 11102, 11103 (the structure could not be moved to the new
// password) or 11105.
int SaveFile(const char* oldPassword, const char* newPassword, const char* file, PKCS12* structure, int withHeader,
             P12Digest* digest = nullptr);

// Whether password opens the structure: its MAC verifies, or it has none to check.
bool PasswordOpens(PKCS12* structure, const char* password);
