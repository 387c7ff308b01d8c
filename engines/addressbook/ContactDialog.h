// A contact's details, which the user can change, and the dialog for a new contact: name, e-mail
// address and certificates (read from files).
#pragma once

#include <string>

#include "engines/addressbook/VCardStore.h"

class QWidget;

namespace pab {

// Runs the dialog on *contact; true after OK, with *contact changed. isNew only changes the caption.
bool EditContact(QWidget* parent, Contact* contact, bool isNew);

// "<name> - scade il dd/mm/yyyy - <use>": one certificate (DER) as a list shows it.
std::string DescribeCertificate(const std::string& der);

}  // namespace pab
