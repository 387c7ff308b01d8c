// One open address book, as a dialog works with it: the contacts that can receive envelopes,
// which of them are chosen, and the changes the dialog makes to the file.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engines/addressbook/VCardStore.h"

namespace pab {

struct ListedContact {
  std::string key;                        // the contact's identity across reads of the file
  std::string text;                       // "%s(%d)": display name and number of certificates for envelopes
  std::vector<std::string> certificates;  // those certificates, DER
  bool selected = false;
  size_t contact = 0;  // index in the book as last read
};

class AddressBookSession {
 public:
  // A missing file opens as an empty book; one that exists but cannot be read leaves the
  // session closed, so that nothing is ever written over it.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return open_; }
  const std::string& Path() const { return path_; }
  // Why the last Open or read failed.
  const std::string& Failure() const { return failure_; }

  // Reads the file again and lists its contacts that have a certificate for envelopes; a
  // contact that was listed before keeps its selected flag.
  void ReadContents();
  // What the last read skipped.
  const std::vector<std::string>& Skipped() const { return book_.skipped; }

  int Count() const { return static_cast<int>(listed_.size()); }
  const ListedContact& Item(int index) const { return listed_.at(static_cast<size_t>(index)); }
  const Contact& ContactOf(int index) const { return book_.contacts.at(Item(index).contact); }
  void SetSelected(int index, bool selected) { listed_.at(static_cast<size_t>(index)).selected = selected; }
  // The chosen contacts by their keys, to carry a choice over to another session of the book.
  std::set<std::string> SelectedKeys() const;
  void SelectKeys(const std::set<std::string>& keys);
  // Whether some contact of the book (listed or not) holds this certificate.
  bool HoldsCertificate(const std::string& der) const;

  // Each change reads the file again, applies itself there and writes the file; false when the
  // book is closed, the contact is no longer in the file, or the file could not be written. The
  // list is not refreshed: call ReadContents.
  bool Add(Contact contact);
  bool Replace(int index, Contact contact);
  bool Delete(int index);

  // The recipient list text of the chosen contacts, in list order, and its certificate count.
  std::string CollectSelected(int* certificates) const;

 private:
  bool Change(const std::function<bool(VCardBook&)>& edit);

  std::string path_;
  bool open_ = false;
  std::string failure_;
  VCardBook book_;
  std::vector<ListedContact> listed_;
};

// The identity of a contact across reads: its UID, else its name and certificates.
std::string ContactKey(const Contact& contact);

}  // namespace pab
