/*
 * Builds and runs the address book dialog over one AddressBookSession. The constructor lays out
 * the widgets, opens the book and fills two lists. Each button handler changes the session and
 * then calls Refresh, which reopens or rereads the file as asked and always ends in FillLists.
 * Every list row carries its index in the session's list under Qt::UserRole, and that is how each
 * handler maps a row back to a contact. Problems found while reading a book are told by
 * ReportReading, which is queued so that it runs once the dialog is on screen. Finish turns the
 * chosen contacts into ResultList and ResultCount for the caller.
 */
#include "engines/addressbook/AddressBookDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <initializer_list>
#include <utility>

#include "engines/addressbook/ContactDialog.h"
#include "engines/addressbook/DirectoryDialogs.h"
#include "engines/addressbook/PabControls.h"
#include "engines/addressbook/PabSettings.h"
#include "engines/common/ModuleLog.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/FileDialogs.h"

namespace pab {
namespace {

// Lines of a damaged book listed in the message; the log has them all.
constexpr size_t SKIPPED_SHOWN = 10;

// Makes a button on dialog with a UTF-8 caption and gives it the number id through Numbered.
QPushButton* NewButton(QWidget* dialog, const char* text, int id) {
  return Numbered(new QPushButton(QString::fromUtf8(text), dialog), id);
}

std::string ServerOf(const std::string& url) {
  size_t scheme = url.find("://");
  return url.substr(0, scheme == std::string::npos ? url.size() : url.find('/', scheme + 3));
}

}  // namespace

AddressBookDialog::AddressBookDialog(QWidget* parent, BookDialogSetup setup)
    : QDialog(parent), setup_(std::move(setup)) {
  setObjectName(QStringLiteral("PabAddressBookDialog"));
  setWindowTitle(QStringLiteral("Address Book"));
  const QIcon icon = style()->standardIcon(QStyle::SP_FileDialogContentsView);
  setWindowIcon(icon);

  // Grid rows: 0 is the heading, 1 the contact list with the action buttons in column 1, 2 the Add
  // and Remove buttons, 3 the chosen list, and 4 the file name and count with OK and Cancel beside
  // them.
  auto* layout = new QGridLayout(this);
  auto* heading = new QHBoxLayout();
  auto* picture = Numbered(new QLabel(this), IDC_BOOK_ICON);
  picture->setPixmap(icon.pixmap(32, 32));
  heading->addWidget(picture);
  heading->addWidget(new QLabel(QStringLiteral("WAB Contents:"), this));
  heading->addStretch();
  layout->addLayout(heading, 0, 0);

  contacts_ = Numbered(new QListWidget(this), IDC_BOOK_CONTACTS);
  layout->addWidget(contacts_, 1, 0);
  auto* actions = new QVBoxLayout();
  QPushButton* refresh = NewButton(this, "Refresh", IDC_BOOK_REFRESH);
  QPushButton* newEntry = NewButton(this, "New Entry", IDC_BOOK_NEW);
  QPushButton* properties = NewButton(this, "Properties", IDC_BOOK_PROPERTIES);
  QPushButton* remove = NewButton(this, "Delete", IDC_BOOK_DELETE);
  QPushButton* search = NewButton(this, "Search Ldap", IDC_BOOK_SEARCH);
  QPushButton* selectFile = NewButton(this, "Sel.AddrBook", IDC_BOOK_SELECT_FILE);
  for (QPushButton* b : {refresh, newEntry, properties, remove, search, selectFile}) actions->addWidget(b);
  actions->addStretch();
  layout->addLayout(actions, 1, 1);

  auto* moves = new QHBoxLayout();
  QPushButton* add = NewButton(this, "v Add", IDC_BOOK_ADD);
  QPushButton* takeBack = NewButton(this, "^ Remove", IDC_BOOK_REMOVE);
  moves->addWidget(add);
  moves->addWidget(takeBack);
  moves->addStretch();
  layout->addLayout(moves, 2, 0);
  chosen_ = Numbered(new QListWidget(this), IDC_BOOK_CHOSEN);
  layout->addWidget(chosen_, 3, 0);

  auto* status = new QHBoxLayout();
  file_ = Numbered(new QLabel(this), IDC_BOOK_FILE);
  count_ = Numbered(new QLabel(this), IDC_BOOK_COUNT);
  status->addWidget(file_, 1);
  status->addWidget(count_);
  layout->addLayout(status, 4, 0);
  auto* closing = new QHBoxLayout();
  QPushButton* ok = NewButton(this, "Ok", platform::IDOK);
  QPushButton* cancel = NewButton(this, "Cancel", platform::IDCANCEL);
  ok->setDefault(true);
  closing->addWidget(ok);
  closing->addWidget(cancel);
  layout->addLayout(closing, 4, 1);

  // Cancel stays visible and becomes the only way to close. The contact list is taken out and
  // added again spanning rows 1 to 3, where the chosen list and move buttons were.
  if (setup_.mode == BookMode::MANAGEMENT) {
    // The book alone, over the whole height.
    for (QWidget* w : std::initializer_list<QWidget*>{chosen_, add, takeBack, ok}) w->hide();
    layout->removeWidget(contacts_);
    layout->addWidget(contacts_, 1, 0, 3, 1);
  }

  connect(add, &QPushButton::clicked, this, [this] { Choose(true); });
  connect(takeBack, &QPushButton::clicked, this, [this] { Choose(false); });
  connect(refresh, &QPushButton::clicked, this, [this] { Refresh(false, true); });
  connect(newEntry, &QPushButton::clicked, this, [this] { NewEntry(); });
  // Properties acts on the current row of the book list only, while a double-click in either list
  // opens the contact of the clicked row.
  connect(properties, &QPushButton::clicked, this, [this] { ShowProperties(ChosenIndex(contacts_)); });
  connect(remove, &QPushButton::clicked, this, [this] { DeleteChosen(); });
  connect(search, &QPushButton::clicked, this, [this] { SearchDirectory(); });
  connect(selectFile, &QPushButton::clicked, this, [this] { SelectBookFile(); });
  connect(ok, &QPushButton::clicked, this, [this] { Finish(true); });
  connect(cancel, &QPushButton::clicked, this, [this] { Finish(false); });
  for (QListWidget* list : {contacts_, chosen_})
    connect(list, &QListWidget::itemDoubleClicked, this,
            [this, list](QListWidgetItem* item) { ShowProperties(item->data(Qt::UserRole).toInt()); });

  // The book is opened before the dialog is shown. Nothing is reported yet because shown_ is
  // false; showEvent queues the report instead.
  Refresh(true, true);
}

// Only the first show queues ReportReading. It is queued so that the message box comes up after
// the dialog is on screen and can be its parent. Later reopens queue their own report from
// Refresh.
void AddressBookDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (shown_) return;
  shown_ = true;
  QMetaObject::invokeMethod(
      this, [this] { ReportReading(); }, Qt::QueuedConnection);
}

// reopen closes and opens the book at setup_.path, reads it and restores the earlier selection.
// reread alone reads the file again, and ReadContents keeps selected flags by itself. With both
// false only the lists are rebuilt.
void AddressBookDialog::Refresh(bool reopen, bool reread) {
  if (reopen) {
    // A choice made in this run survives a new session of the same book.
    std::set<std::string> keep;
    // Keys are saved only when the session is on the same path, so picking another file starts
    // with nothing chosen. They must be taken before Open, because Open clears the list.
    if (session_.Path() == setup_.path) keep = session_.SelectedKeys();
    session_.Open(setup_.path);
    session_.ReadContents();
    session_.SelectKeys(keep);
    // When the dialog is already shown, a reopened book is reported here; ReportReading skips a
    // path it has already told.
    if (shown_)
      QMetaObject::invokeMethod(
          this, [this] { ReportReading(); }, Qt::QueuedConnection);
  } else if (reread) {
    session_.ReadContents();
  }
  FillLists();
}

// Rebuilds both lists from the session. Every listed contact goes in the book list, and the
// selected ones also go in the chosen list, in session order, each row storing its session index.
// The first row of each list is made current, so Properties, Delete, Add and Remove have a target
// without a click.
void AddressBookDialog::FillLists() {
  contacts_->clear();
  chosen_->clear();
  for (int i = 0; i < session_.Count(); ++i) {
    const ListedContact& item = session_.Item(i);
    auto* row = new QListWidgetItem(Qs(item.text), contacts_);
    row->setData(Qt::UserRole, i);
    if (item.selected) {
      auto* chosenRow = new QListWidgetItem(Qs(item.text), chosen_);
      chosenRow->setData(Qt::UserRole, i);
    }
  }
  file_->setText(Qs(setup_.path));
  count_->setText(QStringLiteral("%1 entries").arg(session_.Count()));
  if (contacts_->count() > 0) contacts_->setCurrentRow(0);
  if (chosen_->count() > 0) chosen_->setCurrentRow(0);
  contacts_->setFocus();
}

// A path is told at most once, for whichever of the two cases came first: an unreadable file, or a
// read that skipped lines. A clean read marks nothing, so damage found later in the same file is
// still told. With 13 skipped lines the message lists the first 10 and ends with "... e altre 3".
void AddressBookDialog::ReportReading() {
  const std::string& path = session_.Path();
  if (reported_.count(path)) return;
  if (!session_.IsOpen()) {
    reported_.insert(path);
    PabMessage(platform::HwndFromWidget(this), "BOOK_UNREADABLE", "La rubrica %s non puo' essere aperta.|Address Book",
               path + " (" + session_.Failure() + ")", platform::MB_OK | platform::MB_ICONWARNING);
    return;
  }
  const std::vector<std::string>& skipped = session_.Skipped();
  if (skipped.empty()) return;
  reported_.insert(path);
  std::string detail = path + ":";
  for (size_t i = 0; i < skipped.size() && i < SKIPPED_SHOWN; ++i) detail += "\n" + skipped[i];
  if (skipped.size() > SKIPPED_SHOWN) detail += "\n... e altre " + std::to_string(skipped.size() - SKIPPED_SHOWN);
  PabMessage(platform::HwndFromWidget(this), "BOOK_DAMAGED",
             "Alcune parti della rubrica non sono state lette; restano nel file come sono. %s|Address Book", detail,
             platform::MB_OK | platform::MB_ICONWARNING);
}

// Gives the session index stored in the current row, or -1 when the list has no current item.
int AddressBookDialog::ChosenIndex(QListWidget* list) const {
  QListWidgetItem* item = list->currentItem();
  return item ? item->data(Qt::UserRole).toInt() : -1;
}

// Add takes the current row of the book list and Remove the current row of the chosen list. Only
// the flag in the session changes; the file is not written, and the lists are rebuilt from the
// session.
void AddressBookDialog::Choose(bool add) {
  int index = ChosenIndex(add ? contacts_ : chosen_);
  if (index < 0 || index >= session_.Count()) return;
  session_.SetSelected(index, add);
  FillLists();
}

// Runs the contact dialog on an empty Contact, and on OK the session adds it to the file. The list
// is reread even after a failed write, so it shows the file as it is.
void AddressBookDialog::NewEntry() {
  Contact contact;
  if (!EditContact(this, &contact, true)) return;
  if (!session_.Add(std::move(contact)))
    PabMessage(platform::HwndFromWidget(this), "BOOK_NOT_WRITTEN",
               "La rubrica %s non puo' essere modificata.|Address Book", setup_.path,
               platform::MB_OK | platform::MB_ICONERROR);
  Refresh(false, true);
}

// index comes from a row's stored session index, and out of range does nothing. The contact is
// edited as a copy; Replace finds it again in the file by its key.
void AddressBookDialog::ShowProperties(int index) {
  if (index < 0 || index >= session_.Count()) return;
  Contact contact = session_.ContactOf(index);
  if (!EditContact(this, &contact, false)) return;
  if (!session_.Replace(index, std::move(contact)))
    PabMessage(platform::HwndFromWidget(this), "BOOK_NOT_WRITTEN",
               "La rubrica %s non puo' essere modificata.|Address Book", setup_.path,
               platform::MB_OK | platform::MB_ICONERROR);
  Refresh(false, true);
}

// Deletes the current contact of the book list after a Yes; MB_DEFBUTTON2 makes No the default
// answer. After the read, an empty list makes Refresh reopen the book, which may report its
// reading; otherwise only the lists are rebuilt.
void AddressBookDialog::DeleteChosen() {
  int index = ChosenIndex(contacts_);
  if (index < 0 || index >= session_.Count()) return;
  // A contact deleted by mistake cannot be had back: ask first.
  int answer = PabMessage(platform::HwndFromWidget(this), "DELETE_CONFIRM",
                          "Eliminare dalla rubrica il contatto \"%s\"?|Address Book",
                          ContactDisplayName(session_.ContactOf(index)),
                          platform::MB_YESNO | platform::MB_ICONQUESTION | platform::MB_DEFBUTTON2);
  if (answer != platform::IDYES) return;
  if (!session_.Delete(index)) {
    PabMessage(platform::HwndFromWidget(this), "BOOK_NOT_WRITTEN",
               "La rubrica %s non puo' essere modificata.|Address Book", setup_.path,
               platform::MB_OK | platform::MB_ICONERROR);
  } else {
    ModuleLog(3, 0, "Contatto eliminato dalla rubrica %s", setup_.path.c_str());
  }
  session_.ReadContents();
  Refresh(session_.Count() == 0, false);
}

// Lets the user pick an existing .vcf file with the non-native Qt dialog. On OK it becomes
// setup_.path and the book is reopened, so the selection carries over only if the same file is
// picked. dialog is tested again after exec, so selectedFiles is read only while the dialog still
// exists.
void AddressBookDialog::SelectBookFile() {
  ScopedDialog<QFileDialog> dialog(this, QStringLiteral("Sel.AddrBook"), QString(),
                                   platform::TypeFilter(QStringLiteral("vcf")));
  dialog->setObjectName(QStringLiteral("PabBookFileDialog"));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  platform::FitFileDialog(*dialog.get());
  dialog->setDefaultSuffix(QStringLiteral("vcf"));
  if (dialog->exec() != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty()) return;
  setup_.path = dialog->selectedFiles().first().toUtf8().toStdString();
  Refresh(true, true);
}

// Server, base and filter are kept in setup_ as soon as the search dialog is accepted, so the next
// search starts from them even when nothing gets searched. Active Directory asks for a name and
// searches the system directory. Otherwise a directory URL is built from the three fields and
// administratorFilter, and if it cannot be built the reason is shown. The wait cursor covers only
// the blocking search.
void AddressBookDialog::SearchDirectory() {
  SearchRequest request{setup_.server, setup_.searchBase, setup_.filter, false};
  if (!AskDirectorySearch(this, &request)) return;
  setup_.server = request.server;
  setup_.searchBase = request.searchBase;
  setup_.filter = request.filter;
  std::string url;
  DirectoryAnswer answer;
  bool searched = false;
  if (request.activeDirectory) {
    std::string name;
    if (AskPersonToFind(this, &name)) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      answer = SearchSystemDirectory(name, &url);
      QApplication::restoreOverrideCursor();
      searched = true;
    }
  } else {
    std::string why;
    if (BuildDirectoryUrl(request.server, request.searchBase, request.filter, &url, &why,
                          setup_.administratorFilter)) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      answer = pab::SearchDirectory(url);
      QApplication::restoreOverrideCursor();
      searched = true;
    } else {
      PabMessage(platform::HwndFromWidget(this), "SEARCH_INVALID", "%s|Search", why,
                 platform::MB_OK | platform::MB_ICONWARNING);
    }
  }
  // A failed search names its server through ServerOf. A successful one shows the results, whose
  // add button imports through Import. The book is reopened at the end in every case, and it keeps
  // its selection because the path is unchanged.
  if (searched && !answer.ok) {
    PabMessage(platform::HwndFromWidget(this), "SEARCH_FAILED", "Ricerca nella directory non riuscita: %s|Search",
               ServerOf(url) + ": " + answer.error, platform::MB_OK | platform::MB_ICONERROR);
  } else if (searched) {
    ShowDirectoryResults(this, answer,
                         [this](const DirectoryEntry& entry, std::string* why) { return Import(entry, why); });
  }
  Refresh(true, true);
}

// Refuses an entry with no certificates, or one with any certificate already held by a contact of
// the book, listed or not, and puts the reason in *why. After an add the contents are reread, so a
// later entry of the same results carrying the same certificate is refused too.
bool AddressBookDialog::Import(const DirectoryEntry& entry, std::string* why) {
  if (entry.contact.certificates.empty()) {
    *why = "La voce non ha certificati leggibili.";
    return false;
  }
  for (const std::string& der : entry.contact.certificates) {
    if (session_.HoldsCertificate(der)) {
      *why = "Il contatto e' gia' in rubrica.";
      return false;
    }
  }
  if (!session_.Add(entry.contact)) {
    *why = "La rubrica " + setup_.path + " non puo' essere modificata.";
    return false;
  }
  ModuleLog(3, 0, "Contatto %s aggiunto dalla directory alla rubrica %s", entry.dn.c_str(), setup_.path.c_str());
  session_.ReadContents();
  return true;
}

// OK collects the recipient text and certificate count of the selected contacts before accept;
// Cancel sets the count to zero and rejects.
void AddressBookDialog::Finish(bool ok) {
  if (ok) {
    result_ = session_.CollectSelected(&resultCount_);
    accept();
  } else {
    resultCount_ = 0;
    reject();
  }
}

}  // namespace pab
