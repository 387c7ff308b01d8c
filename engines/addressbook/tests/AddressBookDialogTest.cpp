// The address book as the user sees it: choosing recipients, managing contacts, searching a
// directory (a slapd of the test's own), and the configuration page.
#include <ldap.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>

#include "engines/addressbook/PabSettings.h"
#include "engines/addressbook/VCardStore.h"
#include "engines/addressbook/tests/PabEngineTest.h"
#include "engines/addressbook/tests/PabTestPeople.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "testing/peers/LdapPeer.h"

namespace pabtest {
namespace {

namespace dd = dialogdriver;
using lumadex::testsupport::LdapPeer;
using lumadex::testsupport::LdapPerson;
using Items = std::vector<std::string>;

// The ids dd::Click presses to accept or dismiss a dialog; the tests use them for the book's own
// buttons and for every dialog the book opens.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
// Every wait for the book looks for this title: the selection view and the management view both
// carry it, and TheEnginesEndClosesItsWindows counts open windows by it.
constexpr const char* BOOK = "Address Book";

class PabDialogTest : public PabEngineTest {
 protected:
  // SelectRecipients does not give its answer until its dialog is closed, so it runs on a thread
  // of its own while the test drives the dialog from this one; the future's Answer holds the
  // result code and whatever list TakeList collected.
  std::future<Answer> SelectAsync() {
    return std::async(std::launch::async, [this] {
      return TakeList([this](char** list, int* length) { return book->SelectRecipients(nullptr, list, length); });
    });
  }
  // ShowAddressBook runs the same way; owner is passed through so a test can check which widget
  // becomes the book's parent.
  std::future<int> ShowAsync(HWND owner = nullptr) {
    return std::async(std::launch::async, [this, owner] { return book->ShowAddressBook(owner); });
  }
  // Every event posted before this call has been handled.
  static void Settle() {
    // dd::OnGui runs the empty task on the GUI thread and returns once it has run, and that thread
    // handles its queue in order, so the effects of an earlier click can be read straight after.
    dd::OnGui([] {});
  }
  // The control is looked up and read on the GUI thread; a null dialog or a missing control counts
  // as not shown.
  static bool Shown(const dd::Dialog& d, int id) {
    bool shown = false;
    dd::OnGui([&] {
      QWidget* w = d ? platform::FindControl(d.data(), id) : nullptr;
      shown = w && w->isVisible();
    });
    return shown;
  }
  static bool ListBecomes(const dd::Dialog& d, int id, const Items& items) {
    // Polls until the list matches exactly, order included, because the list can change after the
    // click that causes it has returned.
    return dd::WaitUntil([&] { return dd::ListItems(d, id) == items; });
  }
  static void Choose(const dd::Dialog& d, int row) {
    // Selects a row of the book's list (1000) and presses 1025, which adds that contact to the
    // chosen list (1001); Settle makes the addition visible before the next step.
    ASSERT_TRUE(dd::SelectListRow(d, 1000, row));
    ASSERT_TRUE(dd::Click(d, 1025));
    Settle();
  }
  // Types path into an open file dialog and accepts it.
  static void PickFile(const dd::Dialog& d, const std::string& path) {
    // The file dialog is driven through its own file-name field, found by object name; either
    // ASSERT ends only this lambda early, recording the failure, if the dialog is not a
    // QFileDialog or has no such field.
    dd::OnGui([&] {
      auto* dialog = qobject_cast<QFileDialog*>(d.data());
      ASSERT_NE(dialog, nullptr);
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->setText(QString::fromStdString(path));
      static_cast<QDialog*>(dialog)->accept();
    });
  }
  // Reads the book as saved and parses it with the store's own parser, so tests can check contacts
  // and fields rather than exact bytes.
  pab::VCardBook BookOnDisk() const { return pab::ParseVCards(ReadBook()); }
  // The contact dialog's "Aggiungi certificato..." with a certificate file: its list grows by one.
  static void AddCertificate(const dd::Dialog& entry, const std::string& path) {
    // The certificate list (1103) is counted first, so the wait below passes only once one more
    // line has appeared, however many were listed before.
    const size_t before = dd::ListItems(entry, 1103).size();
    ASSERT_TRUE(dd::Click(entry, 1104));
    // Pressing 1104 opens a file dialog with this title; PickFile then accepts the certificate
    // file.
    dd::Dialog file = dd::WaitForDialog("Seleziona il certificato");
    ASSERT_TRUE(file);
    PickFile(file, path);
    ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListItems(entry, 1103).size() == before + 1; }));
  }
};

TEST_F(PabDialogTest, ChoosingTwoContactsGivesTheExactRecipientList) {
  // Four cards are written, but only three are listed and counted below, so Luca's card never
  // appears among the recipients.
  WriteBook(CardOf("mario") + CardOf("anna") + CardOf("giulia", {"giulia-sign", "giulia"}) + CardOf("luca"));
  auto answer = SelectAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  // 1000 lists contacts in book order with a count in brackets, 1016 shows how many are listed,
  // 1023 shows the book's path, and the chosen list 1001 starts empty.
  EXPECT_EQ(dd::ListItems(d, 1000), (Items{"Mario Rossi(1)", "Anna Bianchi(1)", "Giulia Verdi(1)"}));
  EXPECT_EQ(dd::Text(d, 1016), "3 entries");
  EXPECT_EQ(dd::Text(d, 1023), bookPath);
  EXPECT_TRUE(dd::ListItems(d, 1001).empty());

  // Giulia first, then Mario: the list follows the book's order.
  Choose(d, 2);
  Choose(d, 0);
  EXPECT_EQ(dd::ListItems(d, 1001), (Items{"Mario Rossi(1)", "Giulia Verdi(1)"}));
  ASSERT_TRUE(dd::Click(d, IDOK));
  Answer chosen = answer.get();
  EXPECT_EQ(chosen.result, 0);
  // The answer is each chosen certificate's DER in hex, each followed by ";", in chosen-list
  // order, then a NUL; length counts that NUL, so two certificates give hex1;hex2; plus one byte.
  // Giulia's entry is her "giulia" certificate's DER, as Someone("giulia") gives it.
  const std::string expected = Hex(Someone("mario").der) + ";" + Hex(Someone("giulia").der) + ";";
  EXPECT_EQ(chosen.list, expected + '\0');
  EXPECT_EQ(chosen.length, static_cast<int>(expected.size() + 1));
}

TEST_F(PabDialogTest, RemoveTakesAChoiceBackAndCancelGivesNothing) {
  WriteBook(CardOf("mario") + CardOf("anna"));
  auto answer = SelectAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  Choose(d, 0);
  Choose(d, 1);
  ASSERT_TRUE(dd::SelectListRow(d, 1001, 0));
  // 1026 takes the selected row back out of the chosen list: removing row 0 (Mario) leaves only
  // Anna.
  ASSERT_TRUE(dd::Click(d, 1026));
  Settle();
  EXPECT_EQ(dd::ListItems(d, 1001), Items{"Anna Bianchi(1)"});
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  Answer cancelled = answer.get();
  // Cancel answers 1, hands over no list and reports a length of 0, even though two contacts had
  // been chosen.
  EXPECT_EQ(cancelled.result, 1);
  EXPECT_FALSE(cancelled.listGiven);
  EXPECT_EQ(cancelled.length, 0);

  // OK with nobody chosen is a choice of nobody.
  answer = SelectAsync();
  d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  // OK answers 0, yet with an empty chosen list it hands over no list, just as Cancel does.
  ASSERT_TRUE(dd::Click(d, IDOK));
  Answer nobody = answer.get();
  EXPECT_EQ(nobody.result, 0);
  EXPECT_FALSE(nobody.listGiven);
  EXPECT_EQ(nobody.length, 0);
}

TEST_F(PabDialogTest, ShowAddressBookOpensTheBookToManageIt) {
  WriteBook(CardOf("mario") + CardOf("anna"));
  // dd::OwnerWindow supplies a native handle, so the test can check that the book's parent widget
  // is the one made from that handle.
  dd::OwnerWindow owner;
  auto shown = ShowAsync(owner.Handle());
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  EXPECT_EQ(dd::ListItems(d, 1000), (Items{"Mario Rossi(1)", "Anna Bianchi(1)"}));
  EXPECT_TRUE(Shown(d, 1000));
  // In the management view the chosen list, its add and remove buttons and OK are hidden, while
  // 1004 (new contact), 1005 (delete), 1008 (another file), 1010 (properties), 1017 (search), 1009
  // and Cancel are shown.
  for (int id : {1001, 1025, 1026, IDOK}) EXPECT_FALSE(Shown(d, id)) << id;
  for (int id : {1004, 1005, 1008, 1009, 1010, 1017, IDCANCEL}) EXPECT_TRUE(Shown(d, id)) << id;
  bool owned = false;
  // The parent is compared on the GUI thread, where the widget may be read.
  dd::OnGui([&] { owned = d->parentWidget() == platform::WidgetFromHwnd(owner.Handle()); });
  EXPECT_TRUE(owned);

  // Asked again while it is open, the book comes to the front instead of opening twice.
  auto again = ShowAsync();
  // A second window would leave this call waiting for its own dialog; the ten-second bound turns
  // that into a failed assertion, and the first window is checked to be still shown.
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(again.get(), 0);
  EXPECT_TRUE(Shown(d, 1000));
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  // Closing the one window ends the first call too, with 0.
  EXPECT_EQ(shown.get(), 0);
}

TEST_F(PabDialogTest, DeletingAContactAsksFirst) {
  const std::string mario = CardOf("mario");
  WriteBook(mario + CardOf("anna"));
  auto shown = ShowAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::SelectListRow(d, 1000, 1));
  // Taken with the contact already selected, so the file can be shown to be untouched after the
  // question is answered No.
  const std::string before = ReadBook();

  ASSERT_TRUE(dd::Click(d, 1005));
  // The delete asks first: the box is answered No, and its caption and text are checked, the text
  // naming the contact by its display name.
  dd::MessageBoxSeen question = dd::AnswerMessageBox(QMessageBox::No);
  ASSERT_TRUE(question.found);
  EXPECT_EQ(question.caption, BOOK);
  EXPECT_EQ(question.text, "Eliminare dalla rubrica il contatto \"Anna Bianchi\"?");
  Settle();
  // After No, the file is byte for byte as before and both contacts are still listed.
  EXPECT_EQ(ReadBook(), before);
  EXPECT_EQ(dd::ListItems(d, 1000).size(), 2u);

  ASSERT_TRUE(dd::SelectListRow(d, 1000, 1));
  ASSERT_TRUE(dd::Click(d, 1005));
  ASSERT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
  // After Yes, Anna is gone from the list and the count, and the book is rewritten.
  EXPECT_TRUE(ListBecomes(d, 1000, Items{"Mario Rossi(1)"}));
  EXPECT_EQ(dd::Text(d, 1016), "1 entries");
  // The contact left is written back as it was.
  EXPECT_EQ(ReadBook(), mario);
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  shown.get();
}

TEST_F(PabDialogTest, NewEntryAndPropertiesChangeTheBook) {
  // Mario's card is kept as written, to show later that an unchanged contact is written back byte
  // for byte while others change.
  const std::string mario = CardOf("mario");
  WriteBook(mario);
  const std::string certificateFile = dir / "anna.cer";
  WriteFile(certificateFile, Someone("anna").der);
  auto shown = ShowAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);

  ASSERT_TRUE(dd::Click(d, 1004));
  dd::Dialog entry = dd::WaitForDialog("Nuovo contatto");
  ASSERT_TRUE(entry);
  // OK with no name is refused: the dialog stays open and 1106 asks for the contact's name.
  ASSERT_TRUE(dd::Click(entry, IDOK));
  Settle();
  EXPECT_EQ(dd::Text(entry, 1106), "Indicare il nome del contatto.");
  ASSERT_TRUE(dd::SetText(entry, 1101, "Anna Bianchi"));
  ASSERT_TRUE(dd::SetText(entry, 1102, "anna.bianchi@prova.it"));
  ASSERT_NO_FATAL_FAILURE(AddCertificate(entry, certificateFile));
  const std::string line = dd::ListItems(entry, 1103)[0];
  // The certificate's line begins with the holder and "scade il" followed by the expiry; it ends
  // with " - cifratura", which is 12 characters long, hence size() - 12.
  EXPECT_EQ(line.rfind("Anna Bianchi - scade il ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 12), " - cifratura") << line;
  ASSERT_TRUE(dd::Click(entry, IDOK));
  EXPECT_TRUE(ListBecomes(d, 1000, Items{"Mario Rossi(1)", "Anna Bianchi(1)"}));
  // On disk the new contact comes after Mario, holding the e-mail typed and the certificate file's
  // DER, and it has been given a uid.
  pab::VCardBook onDisk = BookOnDisk();
  ASSERT_EQ(onDisk.contacts.size(), 2u);
  EXPECT_EQ(onDisk.contacts[1].emails, Items{"anna.bianchi@prova.it"});
  EXPECT_EQ(onDisk.contacts[1].certificates, Items{Someone("anna").der});
  EXPECT_FALSE(onDisk.contacts[1].uid.empty());

  ASSERT_TRUE(dd::SelectListRow(d, 1000, 1));
  ASSERT_TRUE(dd::Click(d, 1010));
  // 1010 opens the selected contact's properties, filled in from the book.
  dd::Dialog details = dd::WaitForDialog("Proprietà");
  ASSERT_TRUE(details);
  EXPECT_EQ(dd::Text(details, 1101), "Anna Bianchi");
  EXPECT_EQ(dd::Text(details, 1102), "anna.bianchi@prova.it");
  ASSERT_TRUE(dd::SetText(details, 1102, "a.bianchi@prova.it"));
  ASSERT_TRUE(dd::Click(details, IDOK));
  // The properties dialog must close and its events be handled before the file is read, so the
  // read sees the changed e-mail.
  ASSERT_TRUE(dd::WaitForClosed(details));
  Settle();
  onDisk = BookOnDisk();
  ASSERT_EQ(onDisk.contacts.size(), 2u);
  EXPECT_EQ(onDisk.contacts[1].emails, Items{"a.bianchi@prova.it"});
  // Anna's card was rewritten, but Mario's still opens the file exactly as it was first written.
  EXPECT_EQ(ReadBook().substr(0, mario.size()), mario);
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  shown.get();
}

// A certificate's line names its holder, its expiry and its use: a long name must not push the
// end of the line past the list's edge.
TEST_F(PabDialogTest, ACertificateLineIsShownWhole) {
  WriteBook(CardOf("mario"));
  // A name long enough that its line, with the expiry and the use, could outgrow the list;
  // keyEncipherment gives the " - cifratura" ending checked below.
  const Person holder =
      MakePerson("Maria Antonietta Bianchi Lombardi De Santis", "maria.desantis@prova.it", "keyEncipherment");
  const std::string certificateFile = dir / "maria.cer";
  WriteFile(certificateFile, holder.der);
  auto shown = ShowAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::Click(d, 1004));
  dd::Dialog entry = dd::WaitForDialog("Nuovo contatto");
  ASSERT_TRUE(entry);
  ASSERT_NO_FATAL_FAILURE(AddCertificate(entry, certificateFile));
  const std::string line = dd::ListItems(entry, 1103)[0];
  EXPECT_EQ(line.substr(line.size() - 12), " - cifratura") << line;
  QRect item, shownArea;
  // Polled, because the list's layout can settle after the line appears; the viewport contains the
  // item's rectangle only if the whole line, both ends included, lies inside the visible area.
  const bool whole = dd::WaitUntil([&] {
    auto* list = qobject_cast<QListWidget*>(platform::FindControl(entry.data(), 1103));
    if (!list || list->count() != 1) return false;
    item = list->visualItemRect(list->item(0));
    shownArea = list->viewport()->rect();
    return shownArea.contains(item);
  });
  EXPECT_TRUE(whole) << line << ": the line spans " << item.left() << ".." << item.right() << ", the list shows "
                     << shownArea.left() << ".." << shownArea.right();
  ASSERT_TRUE(dd::Click(entry, IDCANCEL));
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  shown.get();
  // Cancelling the contact dialog and then the book leaves the file as written.
  EXPECT_EQ(ReadBook(), CardOf("mario"));
}

TEST_F(PabDialogTest, ADamagedBookSaysWhatItSkippedAndKeepsIt) {
  // The damage is a line outside any card, then a card that begins but never ends.
  const std::string damage = "riga estranea\r\nBEGIN:VCARD\r\nFN:Tronco\r\n";
  const std::string mario = CardOf("mario");
  WriteBook(mario + damage);
  auto shown = ShowAsync();
  // The skipped parts are reported in a message box before the book's window is found, so the box
  // is answered first.
  dd::MessageBoxSeen told = dd::AnswerMessageBox(QMessageBox::Ok);
  ASSERT_TRUE(told.found);
  EXPECT_EQ(told.caption, BOOK);
  // The stray line is the first after Mario's card; with the card ending in a line break, its line
  // number is the card's newline count plus one, so a card of 6 lines reports the damage at "riga
  // 7".
  const std::string firstDamaged = std::to_string(std::count(mario.begin(), mario.end(), '\n') + 1);
  EXPECT_NE(told.text.find("riga " + firstDamaged + ": testo fuori da un contatto"), std::string::npos) << told.text;
  EXPECT_NE(told.text.find("contatto incompleto"), std::string::npos) << told.text;
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  EXPECT_EQ(dd::ListItems(d, 1000), Items{"Mario Rossi(1)"});

  // Deleting the one contact read rewrites the file; what could not be read is kept beside it.
  ASSERT_TRUE(dd::SelectListRow(d, 1000, 0));
  ASSERT_TRUE(dd::Click(d, 1005));
  ASSERT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
  EXPECT_TRUE(ListBecomes(d, 1000, Items{}));
  // Deleting the one contact leaves an empty book, and the unread text, the stray line and the
  // unfinished card alike, is written beside it exactly as it stood in the file, not into the
  // book.
  EXPECT_EQ(ReadBook(), "");
  EXPECT_EQ(ReadFile(pab::UnreadFilePath(bookPath)), damage);
  // Saving after the damaged read raises no further message box.
  EXPECT_FALSE(dd::MessageBoxOpen());
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  shown.get();
  // The skipped parts are written to the log as well as shown to the user.
  EXPECT_TRUE(LogContains("testo fuori da un contatto"));
}

TEST_F(PabDialogTest, TheEnginesEndClosesItsWindows) {
  WriteBook(CardOf("mario"));
  auto shown = ShowAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::Click(d, 1004));
  dd::Dialog entry = dd::WaitForDialog("Nuovo contatto");
  ASSERT_TRUE(entry);
  auto selection = SelectAsync();
  // Two windows titled BOOK, the management view and the selection, must both be up, along with
  // the new-contact dialog, before the engine is ended.
  ASSERT_TRUE(dd::WaitUntil([] {
    int books = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) books += w->isVisible() && w->windowTitle() == BOOK;
    return books == 2;
  }));

  // Finalize closes everything: ShowAddressBook returns 0, the selection answers 1 as a cancel
  // would, the unfinished contact dialog closes and the book is left as written.
  engine->Finalize();
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(shown.get(), 0);
  EXPECT_EQ(selection.get().result, 1);
  EXPECT_TRUE(dd::WaitForClosed(entry));
  EXPECT_EQ(ReadBook(), CardOf("mario"));
}

TEST_F(PabDialogTest, AnotherBookFileCanBeChosen) {
  WriteBook(CardOf("mario"));
  const std::string other = dir / "ufficio.vcf";
  WriteFile(other, CardOf("anna") + CardOf("giulia"));
  auto answer = SelectAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  // 1008 opens a file dialog titled "Sel.AddrBook"; the file chosen replaces the listed contacts
  // and the path shown at 1023.
  ASSERT_TRUE(dd::Click(d, 1008));
  dd::Dialog file = dd::WaitForDialog("Sel.AddrBook");
  ASSERT_TRUE(file);
  PickFile(file, other);
  EXPECT_TRUE(ListBecomes(d, 1000, Items{"Anna Bianchi(1)", "Giulia Verdi(1)"}));
  EXPECT_EQ(dd::Text(d, 1023), other);
  Choose(d, 1);
  ASSERT_TRUE(dd::Click(d, IDOK));
  // The recipient comes from the newly chosen file: row 1 there is Giulia.
  EXPECT_EQ(answer.get().list, Hex(Someone("giulia").der) + ";" + '\0');
}

// ---- Directory search, against a slapd of the suite's own ----

class PabDirectoryDialogTest : public PabDialogTest {
 protected:
  // One directory serves the whole suite; each person's cn is the full name, the part after the
  // first space goes in as the family name and the part before as the given name, with the
  // person's certificate, so "Mario Rossi" gives "Rossi" and "Mario".
  static void SetUpTestSuite() {
    peer_ = std::make_unique<LdapPeer>();
    for (const char* who : {"mario", "anna"}) {
      const Person& p = Someone(who);
      peer_->Add(LdapPerson{
          p.name, p.name.substr(p.name.find(' ') + 1), p.name.substr(0, p.name.find(' ')), p.email, {p.der}});
    }
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    PabDialogTest::SetUp();
    // Each test points the settings at the suite's directory; snprintf with sizeof keeps the copy
    // inside the fixed-size arrays, cutting off a longer value.
    snprintf(pab::pabSettings.server, sizeof pab::pabSettings.server, "%s", peer_->Server().c_str());
    snprintf(pab::pabSettings.searchBase, sizeof pab::pabSettings.searchBase, "%s", LdapPeer::PEOPLE);
  }
  static std::unique_ptr<LdapPeer> peer_;
};

std::unique_ptr<LdapPeer> PabDirectoryDialogTest::peer_;

TEST_F(PabDirectoryDialogTest, ASearchFindsAndImportsAContactWithItsCertificate) {
  WriteBook(CardOf("anna"));
  auto shown = ShowAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::Click(d, 1017));
  dd::Dialog search = dd::WaitForDialog("Search");
  ASSERT_TRUE(search);
  // The search dialog starts from the settings: server (1021), base (1020), filter (1022, "cn=*"),
  // with 1027 unchecked.
  EXPECT_EQ(dd::Text(search, 1021), peer_->Server());
  EXPECT_EQ(dd::Text(search, 1020), LdapPeer::PEOPLE);
  EXPECT_EQ(dd::Text(search, 1022), "cn=*");
  EXPECT_FALSE(dd::IsChecked(search, 1027));
  ASSERT_TRUE(dd::SetText(search, 1022, "cn=Mario*"));
  ASSERT_TRUE(dd::Click(search, IDOK));

  dd::Dialog results = dd::WaitForDialog("Risultati della ricerca");
  ASSERT_TRUE(results);
  // Results show their count and each entry as name, e-mail and number of certificates.
  EXPECT_EQ(dd::Text(results, 1202), "1 voce trovata");
  EXPECT_EQ(dd::ListItems(results, 1200), Items{"Mario Rossi <mario.rossi@prova.it> - 1 certificato"});
  ASSERT_TRUE(dd::SelectListRow(results, 1200, 0));
  // 1201 adds the selected result to the book, and its line is marked " (aggiunto)".
  ASSERT_TRUE(dd::Click(results, 1201));
  EXPECT_TRUE(ListBecomes(results, 1200, Items{"Mario Rossi <mario.rossi@prova.it> - 1 certificato (aggiunto)"}));
  ASSERT_TRUE(dd::Click(results, IDCANCEL));

  // The imported contact is listed and saved after Anna, with the directory's name, e-mail and
  // certificate DER.
  EXPECT_TRUE(ListBecomes(d, 1000, Items{"Anna Bianchi(1)", "Mario Rossi(1)"}));
  pab::VCardBook onDisk = BookOnDisk();
  ASSERT_EQ(onDisk.contacts.size(), 2u);
  EXPECT_EQ(onDisk.contacts[1].displayName, "Mario Rossi");
  EXPECT_EQ(onDisk.contacts[1].emails, Items{"mario.rossi@prova.it"});
  EXPECT_EQ(onDisk.contacts[1].certificates, Items{Someone("mario").der});
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  shown.get();
}

TEST_F(PabDirectoryDialogTest, AServerThatCannotBeUsedGivesTheEnginesMessage) {
  // DownServer gives an address at which no directory answers.
  DownServer downServer;
  const std::string down = downServer.Server();
  struct Case {
    std::string server;
    std::string message;
  } cases[] = {
      {down, "Ricerca nella directory non riuscita: ldap://" + down + ": Can't contact LDAP server"},
      {"", "Indicare il server LDAP."},
  };
  WriteBook(CardOf("anna"));
  auto shown = ShowAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ASSERT_TRUE(dd::Click(d, 1017));
    dd::Dialog search = dd::WaitForDialog("Search");
    ASSERT_TRUE(search);
    ASSERT_TRUE(dd::SetText(search, 1021, c.server));
    ASSERT_TRUE(dd::Click(search, IDOK));
    dd::MessageBoxSeen told = dd::AnswerMessageBox(QMessageBox::Ok);
    ASSERT_TRUE(told.found);
    EXPECT_EQ(told.caption, "Search");
    EXPECT_EQ(told.text, c.message);
    // After the message is answered, the book must again be the active modal window, with its
    // contacts unchanged, before the next case starts.
    ASSERT_TRUE(dd::WaitUntil([] {
      return QApplication::activeModalWidget() != nullptr && QApplication::activeModalWidget()->windowTitle() == BOOK;
    }));
    EXPECT_EQ(dd::ListItems(d, 1000), Items{"Anna Bianchi(1)"});
  }
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  shown.get();
}

TEST_F(PabDirectoryDialogTest, ActiveDirectorySearchesTheMachinesOwnDirectory) {
  // What ldap.conf would say on a machine set up for the directory.
  const std::string uri = peer_->Uri();
  // ldap_set_option with a null handle sets the library's defaults for the process, the same
  // defaults an ldap.conf would give: the directory's URI and the base to search.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_URI, uri.c_str()), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEFBASE, LdapPeer::PEOPLE), LDAP_OPT_SUCCESS);
  // An empty book, so the one result can only come from the directory.
  WriteBook("");
  auto shown = ShowAsync();
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  EXPECT_EQ(dd::Text(d, 1016), "0 entries");
  ASSERT_TRUE(dd::Click(d, 1017));
  dd::Dialog search = dd::WaitForDialog("Search");
  ASSERT_TRUE(search);
  // Checking 1027 on, off and on again: each time the server, base and filter fields are disabled
  // exactly while it is checked, and it is left checked.
  for (bool checked : {true, false, true}) {
    ASSERT_TRUE(dd::SetChecked(search, 1027, checked));
    for (int id : {1020, 1021, 1022}) EXPECT_EQ(dd::IsEnabled(search, id), !checked) << id;
  }
  ASSERT_TRUE(dd::Click(search, IDOK));
  // With 1027 checked, OK opens "Trova persone" rather than searching at once; the text "bianchi"
  // typed at 1041 finds only Anna.
  dd::Dialog find = dd::WaitForDialog("Trova persone");
  ASSERT_TRUE(find);
  ASSERT_TRUE(dd::SetText(find, 1041, "bianchi"));
  ASSERT_TRUE(dd::Click(find, IDOK));
  dd::Dialog results = dd::WaitForDialog("Risultati della ricerca");
  ASSERT_TRUE(results);
  EXPECT_EQ(dd::ListItems(results, 1200), Items{"Anna Bianchi <anna.bianchi@prova.it> - 1 certificato"});
  ASSERT_TRUE(dd::Click(results, IDCANCEL));
  ASSERT_TRUE(dd::WaitForClosed(results));
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  shown.get();
}

// ---- The configuration page ----

TEST_F(PabDialogTest, PageShowsTheSettingsAndOpensTheBookUntilItIsLeft) {
  // The server is set here; the base and filter checked below come from values this test does not
  // set.
  snprintf(pab::pabSettings.server, sizeof pab::pabSettings.server, "ldap.prova.it:389");
  pab::pabSettings.useDefaultBook = 1;
  // The default book's folder may not exist yet, so it is created before the file is written.
  std::filesystem::create_directories(std::filesystem::path(pab::DefaultBookPath()).parent_path());
  WriteFile(pab::DefaultBookPath(), CardOf("anna"));
  // The page is built with no parent and given a title, so WaitForDialog can find it once shown.
  QWidget* page = engine->GetPropertyPage()->Create(nullptr);
  ASSERT_NE(page, nullptr);
  dd::OnGui([&] {
    page->setWindowTitle(QStringLiteral("Pagina"));
    page->show();
  });
  dd::Dialog p = dd::WaitForDialog("Pagina");
  ASSERT_TRUE(p);
  EXPECT_EQ(dd::Text(p, 1021), "ldap.prova.it:389");
  EXPECT_EQ(dd::Text(p, 1020), "c=IT");
  EXPECT_EQ(dd::Text(p, 1022), "cn=*");
  EXPECT_FALSE(dd::IsChecked(p, 1001));
  EXPECT_TRUE(dd::IsChecked(p, 1028));
  EXPECT_EQ(dd::Text(p, 1029), "Server");

  // The user's default book, owned by the page.
  ASSERT_TRUE(dd::Click(p, 1024));
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  EXPECT_EQ(dd::Text(d, 1023), pab::DefaultBookPath());
  EXPECT_EQ(dd::ListItems(d, 1000), Items{"Anna Bianchi(1)"});
  bool owned = false;
  dd::OnGui([&] { owned = d->parentWidget() == page; });
  EXPECT_TRUE(owned);

  // Leaving the page closes the book.
  dd::OnGui([&] { page->hide(); });
  EXPECT_TRUE(dd::WaitForClosed(d));
  dd::OnGui([&] { delete page; });
}

}  // namespace
}  // namespace pabtest
