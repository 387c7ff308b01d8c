// The dialogs of a directory search: what to look for, and what was found, from which the user
// adds people to the address book.
#pragma once

#include <functional>
#include <string>

#include "engines/addressbook/DirectorySearch.h"

class QWidget;

namespace pab {

struct SearchRequest {
  std::string server;
  std::string searchBase;
  std::string filter;
  bool activeDirectory = false;  // the machine's own directory instead of the three fields
};

// The search dialog (106) filled from *request; false when cancelled.
bool AskDirectorySearch(QWidget* parent, SearchRequest* request);

// A name or e-mail address to look for in the machine's own directory; false when cancelled.
bool AskPersonToFind(QWidget* parent, std::string* name);

// Adds one entry to the book: false with *why (for the user) when it did not.
using AddEntry = std::function<bool(const DirectoryEntry& entry, std::string* why)>;

// The entries found, each of which the user may add through add.
void ShowDirectoryResults(QWidget* parent, const DirectoryAnswer& answer, const AddEntry& add);

}  // namespace pab
