// A PKCS#12 structure under a new password.
#pragma once

#include <openssl/pkcs12.h>

// The same safes and bags, in the same order and with the same attributes, with every shrouded
// key and every encrypted safe re-encrypted under newPassword with its own algorithm and
// iteration count, and a new MAC of the original digest. OpenSSL 3.0's PKCS12_newpass cannot
// read the PBES2 parameters of today's files, so the structure is rebuilt rather than changed in
// place. Null when the old password does not open a part, or when a key sits in nested safe
// contents (which cannot be re-encrypted here).
PKCS12* RebuildPkcs12(PKCS12* structure, const char* oldPassword, const char* newPassword);
