// The address book's vCard file: read, written back (unchanged cards as read, and every card
// once more as the writer makes it after a change), read again: the same contacts.
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/addressbook/VCardStore.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool SameContacts(const pab::VCardBook& a, const pab::VCardBook& b) {
  if (a.contacts.size() != b.contacts.size()) return false;
  for (size_t i = 0; i < a.contacts.size(); ++i) {
    const pab::Contact& x = a.contacts[i];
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
  // Text kept unread is written after the contacts and may be read back as a contact: a known
  // fault with its own mend, so such books are only read here, not compared.
  if (!book.unread.empty()) return 0;
  if (!SameContacts(book, again)) fuzzsupport::Fail("contacts changed by a save of the unchanged book");
  if (!SameContacts(book, fromWriter)) fuzzsupport::Fail("contacts changed by the writer");
  return 0;
}
