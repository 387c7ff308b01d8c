// The "Address Book" dialog (104), in its two layouts: managing the book, and choosing the
// recipients of an envelope.
#pragma once

#include <QDialog>
#include <set>
#include <string>

#include "engines/addressbook/AddressBookSession.h"
#include "engines/addressbook/DirectorySearch.h"

class QListWidget;
class QLabel;

namespace pab {

enum class BookMode { MANAGEMENT = 0, SELECTION = 1 };

struct BookDialogSetup {
  BookMode mode = BookMode::MANAGEMENT;
  std::string path;  // the book file
  std::string server;
  std::string searchBase;
  std::string filter;
  std::string administratorFilter;  // the "Filter" setting, used as it stands while left unchanged
};

class AddressBookDialog : public QDialog {
 public:
  AddressBookDialog(QWidget* parent, BookDialogSetup setup);

  // After OK: the recipient list of the chosen contacts (without its zero) and its count.
  const std::string& ResultList() const { return result_; }
  int ResultCount() const { return resultCount_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh(bool reopen, bool reread);
  void FillLists();
  // What the user should know about the book just read: that it could not be read, or what
  // was skipped. Told once for each file.
  void ReportReading();
  int ChosenIndex(QListWidget* list) const;
  void Choose(bool add);
  void NewEntry();
  void ShowProperties(int index);
  void DeleteChosen();
  void SelectBookFile();
  void SearchDirectory();
  bool Import(const DirectoryEntry& entry, std::string* why);
  void Finish(bool ok);

  BookDialogSetup setup_;
  AddressBookSession session_;
  QListWidget* contacts_;
  QListWidget* chosen_;
  QLabel* file_;
  QLabel* count_;
  std::set<std::string> reported_;
  bool shown_ = false;
  std::string result_;
  int resultCount_ = 0;
};

}  // namespace pab
