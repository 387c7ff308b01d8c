// The address book's file: vCard contacts, each certificate a KEY property (base64 DER).
// Reading never throws away what it cannot understand: cards and lines it skips are kept and
// saved beside the book (UnreadFilePath), so that a save after a damaged read loses nothing,
// and pieces of them can never join into a card, and its KEY into a recipient, on a later read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pab {

// Bounds on what a book file controls.
inline constexpr size_t VCARD_FILE_MAX = 64 * 1024 * 1024;
inline constexpr size_t VCARD_CONTACTS_MAX = 100000;

struct Contact {
  std::string uid;
  std::string displayName;        // FN
  std::vector<std::string> name;  // N: family, given, additional, prefixes, suffixes
  std::vector<std::string> emails;
  std::vector<std::string> certificates;  // DER
  // Properties the book does not model, and KEY values it could not read, unfolded as read.
  std::vector<std::string> otherLines;
  // The card as read: written back byte for byte while the contact is unchanged. Clear it when
  // changing the contact.
  std::string source;
  int line = 0;  // first line of the card in its file, from 1; 0 for a new contact
};

struct VCardBook {
  std::vector<Contact> contacts;
  // What could not be read as a contact, saved to UnreadFilePath(), never into the book.
  std::string unread;
  // One entry per part skipped while reading, in Italian, for the user: "riga N: ...".
  std::vector<std::string> skipped;
};

VCardBook ParseVCards(std::string_view text);
// The book as a file: unchanged contacts as read, changed and new ones as vCard 3.0.
std::string FormatVCards(const VCardBook& book);
// Where SaveVCardFile keeps the book's unread text: the book's path with ".nonletto".
std::string UnreadFilePath(const std::string& bookPath);

enum class BookRead { LOADED, MISSING, UNREADABLE };
// A missing file reads as an empty book; an unreadable one leaves book empty and says why.
BookRead LoadVCardFile(const std::string& path, VCardBook* book, std::string* why = nullptr);
// Written to a temporary file and renamed over path; the folder is created when missing. The
// unread text, when there is any, is added to UnreadFilePath(path) first (unless that file
// already ends with it).
bool SaveVCardFile(const std::string& path, const VCardBook& book);

// The name a contact is shown by: its FN, else the given and family names of N, else its first
// e-mail address.
std::string ContactDisplayName(const Contact& contact);

// Whether der is exactly one X.509 certificate.
bool IsCertificateDer(const std::string& der);

// A fresh "urn:uuid:..." for a new contact.
std::string NewContactUid();

}  // namespace pab
