/*
 * Keeps an address book file open for the dialogs. Open checks that the file can be read, and
 * ReadContents loads it into book_ and lists in listed_ the contacts with certificates for
 * envelopes. Each change goes through Change, which edits a fresh load of the file and saves it.
 * Contacts are matched across reads by ContactKey; this is how a selection survives a reread and
 * how Replace and Delete find their contact again.
 */
#include "engines/addressbook/AddressBookSession.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "engines/addressbook/PabRecipients.h"
#include "engines/common/ModuleLog.h"

namespace pab {

// Gives "uid:" plus the UID when there is one. Otherwise it gives "fn:", the display name, ":" and
// the std::hash of all certificates joined, so two contacts with the same name but different
// certificates get different keys.
std::string ContactKey(const Contact& contact) {
  if (!contact.uid.empty()) return "uid:" + contact.uid;
  std::string certificates;
  for (const std::string& der : contact.certificates) certificates += der;
  return "fn:" + contact.displayName + ":" + std::to_string(std::hash<std::string>{}(certificates));
}

// Drops the previous book first. path_ is set even when opening fails, so Path names the failed
// file. The probe read only tests that the file is readable; its contents are read by
// ReadContents.
bool AddressBookSession::Open(const std::string& path) {
  Close();
  path_ = path;
  VCardBook probe;
  if (LoadVCardFile(path, &probe, &failure_) == BookRead::UNREADABLE) {
    ModuleLog(1, 0, "Rubrica %s non aperta: %s", path.c_str(), failure_.c_str());
    return false;
  }
  open_ = true;
  return true;
}

void AddressBookSession::Close() {
  open_ = false;
  failure_.clear();
  book_ = VCardBook{};
  listed_.clear();
}

std::set<std::string> AddressBookSession::SelectedKeys() const {
  std::set<std::string> keys;
  for (const ListedContact& item : listed_)
    if (item.selected) keys.insert(item.key);
  return keys;
}

void AddressBookSession::SelectKeys(const std::set<std::string>& keys) {
  for (ListedContact& item : listed_) item.selected = keys.count(item.key) > 0;
}

// The selected keys are taken before the list is cleared and given back to contacts with the same
// key. A closed or unreadable book leaves the list empty. item.contact indexes book_.contacts, not
// listed_, because contacts without certificates for envelopes are left out.
void AddressBookSession::ReadContents() {
  const std::set<std::string> chosen = SelectedKeys();
  listed_.clear();
  book_ = VCardBook{};
  if (!open_) return;
  if (LoadVCardFile(path_, &book_, &failure_) == BookRead::UNREADABLE) {
    ModuleLog(1, 0, "Rubrica %s non letta: %s", path_.c_str(), failure_.c_str());
    return;
  }
  for (const std::string& skipped : book_.skipped) ModuleLog(1, 0, "Rubrica %s, %s", path_.c_str(), skipped.c_str());
  for (size_t i = 0; i < book_.contacts.size(); ++i) {
    const Contact& contact = book_.contacts[i];
    ListedContact item;
    item.certificates = EncryptionCertificates(contact);
    if (item.certificates.empty()) continue;
    item.key = ContactKey(contact);
    item.text = ContactDisplayName(contact) + "(" + std::to_string(item.certificates.size()) + ")";
    item.selected = chosen.count(item.key) > 0;
    item.contact = i;
    listed_.push_back(std::move(item));
  }
}

bool AddressBookSession::HoldsCertificate(const std::string& der) const {
  for (const Contact& contact : book_.contacts)
    if (std::find(contact.certificates.begin(), contact.certificates.end(), der) != contact.certificates.end())
      return true;
  return false;
}

// edit works on the file as loaded now; returning false leaves the file unwritten.
bool AddressBookSession::Change(const std::function<bool(VCardBook&)>& edit) {
  if (!open_) return false;
  // From the file as it is now: another window may have changed it since it was listed.
  VCardBook current;
  if (LoadVCardFile(path_, &current, &failure_) == BookRead::UNREADABLE) return false;
  if (!edit(current)) return false;
  if (!SaveVCardFile(path_, current)) {
    ModuleLog(1, 0, "Rubrica %s non scritta", path_.c_str());
    return false;
  }
  return true;
}

// A contact without a UID gets a new one, so its key stops depending on name and certificates; its
// source is cleared before writing.
bool AddressBookSession::Add(Contact contact) {
  if (contact.uid.empty()) contact.uid = NewContactUid();
  contact.source.clear();
  return Change([&](VCardBook& book) {
    book.contacts.push_back(contact);
    return true;
  });
}

// The key is taken from the list before the file is reloaded. The first contact of the file with
// that key is replaced, and the edit fails when none has it.
bool AddressBookSession::Replace(int index, Contact contact) {
  const std::string key = Item(index).key;
  if (contact.uid.empty()) contact.uid = NewContactUid();
  contact.source.clear();
  return Change([&](VCardBook& book) {
    for (Contact& c : book.contacts) {
      if (ContactKey(c) != key) continue;
      c = contact;
      return true;
    }
    return false;
  });
}

bool AddressBookSession::Delete(int index) {
  const std::string key = Item(index).key;
  return Change([&](VCardBook& book) {
    auto it = std::find_if(book.contacts.begin(), book.contacts.end(),
                           [&](const Contact& c) { return ContactKey(c) == key; });
    if (it == book.contacts.end()) return false;
    book.contacts.erase(it);
    return true;
  });
}

// Joins the certificates of the selected contacts in list order. The count is of certificates, not
// contacts: two contacts with 2 and 1 certificates give 3.
std::string AddressBookSession::CollectSelected(int* certificates) const {
  std::vector<std::string> chosen;
  for (const ListedContact& item : listed_)
    if (item.selected) chosen.insert(chosen.end(), item.certificates.begin(), item.certificates.end());
  if (certificates) *certificates = static_cast<int>(chosen.size());
  return RecipientText(chosen);
}

}  // namespace pab
