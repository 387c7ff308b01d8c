// The recipient list that address-book engines return: each certificate's DER in hexadecimal,
// followed by ";".
#pragma once

struct stack_st_X509;

// Certificates up to this size are taken; a longer piece is skipped (and logged).
#define RECIPIENT_CERT_MAX_BYTES 65536

// Pushes every piece of the first length characters of list that decodes to a certificate onto
// recipients, in list order. Empty pieces and pieces that are no certificate are skipped.
// Returns the number of certificates pushed.
int DecodeRecipientList(const char* list, int length, stack_st_X509* recipients);
