// The private-key operations of the RSA method, on the token: reference and modulus are those
// the RSA object carries. Each makes sure of the slot's session first (which may ask for the
// PIN), and a signature with a non-repudiation key is confirmed first when "enabledNR" is on.
#pragma once

#include <openssl/bn.h>

// A token, session or key that went away under an operation ends the slot's session (it logs in
// anew at the next one) and raises 11115 (the token was removed) or 11110 (TokenFailure.h). Any
// failure asks the module whether the token is still there: when it is not, the answer is 11115
// whatever the failing step said.

// Signs data (a DigestInfo, padded by the token) with CKM_RSA_PKCS into out, whose room is
// *length; *length receives the signature's length. With askLength the module is asked for the
// length first, and a signature longer than the room fails. After a confirmed signature the
// slot logs in again; when that fails the signature stands and the next operation logs in.
bool SignOnToken(const void* reference, const BIGNUM* modulus, const unsigned char* data, unsigned long dataLength,
                 unsigned char* out, unsigned long* length, bool askLength);

// Decrypts a PKCS#1 v1.5 block into out (room bytes); the plaintext's length, or -1.
int DecryptOnToken(const void* reference, const BIGNUM* modulus, const unsigned char* in, unsigned long inLength,
                   unsigned char* out, unsigned long room);
