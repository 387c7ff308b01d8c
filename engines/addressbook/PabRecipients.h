// The recipient list the engine hands to the library: every chosen certificate's DER as
// upper-case hexadecimal followed by ";", then a zero byte that the length counts.
#pragma once

#include <string>
#include <vector>

#include "engines/addressbook/VCardStore.h"

namespace pab {

// Whether an envelope can be made for the certificate (DER): it has a key-usage extension that
// allows key encipherment.
bool AllowsKeyEncipherment(const std::string& der);

// The contact's certificates that can receive an envelope, in the contact's order. One larger
// than the library takes from a list is left out, and logged.
std::vector<std::string> EncryptionCertificates(const Contact& contact);

// The list text of the certificates, without the closing zero.
std::string RecipientText(const std::vector<std::string>& certificates);

// Hands the text over in a buffer of the host's allocator, with its zero byte counted in
// *length. Empty text: a null list and length 0. False when the allocation failed (outputs
// untouched).
bool HandOverRecipientList(const std::string& text, char** list, int* length);

struct FoundRecipients {
  std::vector<std::string> certificates;  // in the order of the names, each once
  std::vector<std::string> missing;       // names that designate no contact with such a certificate
};

// Resolves a ";"-separated list of names: a name designates each contact whose display name, or
// one of whose e-mail addresses, equals it without regard to case (blanks around it ignored).
FoundRecipients FindRecipientsByName(const VCardBook& book, const char* names);

}  // namespace pab
