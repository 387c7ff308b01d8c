// The key chooser: picks one of the open session's keys by key usage, asking the user when more
// than one fits, and remembers the pick for the rest of the session.
#pragma once
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "platform/Hwnd.h"

// Key-usage masks of the callers (bits of the keyUsage extension); a negative mask filters nothing.
#define KEY_USAGE_ANY 65535

// The session has keys, but the keyUsage of every certificate forbids the signature asked for:
// the certificate-check code whose text says so ("KeyUsage ... non valido per la firma").
#define KEY_USAGE_FORBIDS_SIGNING 22026

// A certificate whose validity ends within this many seconds from now counts as expiring.
#define CERT_EXPIRY_WINDOW 2592000

// Picks a certificate of the token engine's session (an enabled engine of category 1 of that
// name) whose key usage shares a bit with keyUsage; a certificate without a keyUsage extension
// has every usage. With issuer and serial both given, only that certificate fits.
// - out given: one fitting key is taken; with several, the remembered pick (an index into the
//   fitting keys) when in range, else the first when silent, else the user's choice in the list,
//   which becomes the remembered pick. *out is the engine's certificate (not a copy), *chain
//   (when given) the engine's further certificates.
// - out null and not silent: the list of fitting keys is shown for looking only.
// 0; 1 no such engine or cancelled; 11109 the session has no certificate at all;
// KEY_USAGE_FORBIDS_SIGNING when a signing usage is asked and the session's certificates all
// forbid it; 11108 no fitting key otherwise; or the engine's result.
int SelectUserKey(HWND owner, const char* engineName, int session, int keyUsage, X509_NAME* issuer,
                  ASN1_INTEGER* serial, X509** out, STACK_OF(X509)** chain, int silent);

// The chooser's line for one key at position (from 1), without its closing ";": an expiry mark,
// the number, the key-usage words and the extended-key-usage words.
std::string KeyListLine(X509* cert, int position, int64_t now);
// True when the certificate's validity ends before now plus CERT_EXPIRY_WINDOW.
bool CertificateExpiresSoon(const X509* cert, int64_t now);
