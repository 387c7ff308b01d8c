// The address book's vCard file: read, written back (unchanged cards as read, and every card
// once more as the writer makes it after a change), read again: the same contacts.
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/addressbook/VCardStore.h"
#include "fuzz/FuzzSupport.h"

namespace {

// A contact as the writer of a changed card gives it back: a carriage return has no place in a
// property value and is left out, and N always has its five components.
pab::Contact AsWritten(pab::Contact contact) {
  auto drop = [](std::string& text) { std::erase(text, '\r'); };
  drop(contact.uid);
  drop(contact.displayName);
  for (std::string& part : contact.name) drop(part);
  for (std::string& email : contact.emails) drop(email);
  if (contact.name.size() < 5) contact.name.resize(5);
  return contact;
}

bool SameContacts(const pab::VCardBook& a, const pab::VCardBook& b, bool written) {
  if (a.contacts.size() != b.contacts.size()) return false;
  for (size_t i = 0; i < a.contacts.size(); ++i) {
    const pab::Contact x = written ? AsWritten(a.contacts[i]) : a.contacts[i];
    const pab::Contact& y = b.contacts[i];
    if (x.uid != y.uid || x.displayName != y.displayName || x.name != y.name || x.emails != y.emails ||
        x.certificates != y.certificates || x.otherLines != y.otherLines)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pab::VCardBook book = pab::ParseVCards(text);
  const pab::VCardBook again = pab::ParseVCards(pab::FormatVCards(book));
  pab::VCardBook rewritten = book;
  for (pab::Contact& contact : rewritten.contacts) contact.source.clear();
  const pab::VCardBook fromWriter = pab::ParseVCards(pab::FormatVCards(rewritten));
  if (!SameContacts(book, again, false)) fuzzsupport::Fail("contacts changed by a save of the unchanged book");
  if (!SameContacts(book, fromWriter, true)) fuzzsupport::Fail("contacts changed by the writer");
  return 0;
}
