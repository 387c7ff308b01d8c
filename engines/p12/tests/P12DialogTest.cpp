// The engine's dialogs and its configuration page, driven as a user would.
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeView>

#include <chrono>
#include <cstdlib>
#include <future>

#include "engines/frame/EngineFrame.h"
#include "engines/p12/P12Codes.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/P12Page.h"
#include "engines/p12/tests/P12TestSupport.h"
#include "platform/QtTranslations.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace p12test {
namespace {

namespace dd = dialogdriver;
// Id of the button that accepts a dialog. The tests click id 2 to cancel.
constexpr int IDOK = 1;

// Fixture for dialogs: each engine call that shows one runs on a thread of its own, so the test
// thread can drive the dialog while the call waits.
class P12DialogTest : public P12EngineTest {
 protected:
  std::string file;
  void SetUp() override {
    P12EngineTest::SetUp();
    file = Fixture("signer.p12");
  }
  // Runs OpenSession on another thread and hands back its answer. The lambda keeps the raw
  // pointers, so path and password must outlive the future. A null path makes the engine ask for
  // the file.
  std::future<int> OpenAsync(const char* path, const char* password) {
    return std::async(std::launch::async, [this, path, password] {
      int session = -1;
      return pse->OpenSession(&session, nullptr, password, path, nullptr);
    });
  }
  // After a posted click: every event before this call has been handled.
  static void Settle() { dd::OnGui([] {}); }
  // Reads visibility on the GUI thread, where widgets may be touched. A null dialog counts as
  // hidden.
  static bool Visible(const dd::Dialog& d) {
    bool visible = false;
    dd::OnGui([&] { visible = d && d->isVisible(); });
    return visible;
  }
};

TEST_F(P12DialogTest, PasswordDialogRepeatsUntilThePasswordIsRight) {
  // An empty password makes the engine ask for one.
  auto result = OpenAsync(file.c_str(), "");
  dd::Dialog d = dd::WaitForDialog("P12 Login");
  ASSERT_TRUE(d);
  EXPECT_EQ(dd::Text(d, 1001), "Inserisci la password del P12");
  // OK without a password keeps the dialog.
  ASSERT_TRUE(dd::Click(d, IDOK));
  // Without settling, the visibility check could run before the click is handled and pass for the
  // wrong reason.
  Settle();
  EXPECT_TRUE(Visible(d));

  ASSERT_TRUE(dd::SetText(d, 1000, "sbagliata"));
  ASSERT_TRUE(dd::Click(d, IDOK));
  // A wrong password closes the dialog and opens a new one. Waiting for the close keeps
  // WaitForDialog from finding the old dialog again.
  ASSERT_TRUE(dd::WaitForClosed(d));
  d = dd::WaitForDialog("P12 Login");
  ASSERT_TRUE(d);
  EXPECT_EQ(dd::Text(d, 1001), "Password Errata! Riprova");
  ASSERT_TRUE(dd::SetText(d, 1000, PASSWORD));
  ASSERT_TRUE(dd::Click(d, IDOK));
  // get blocks until OpenSession returns, here after the right password.
  EXPECT_EQ(result.get(), 0);
}

TEST_F(P12DialogTest, CancelledPasswordIsAWrongOne) {
  // A null password asks too. Cancelling answers P12_WRONG_PASSWORD, not P12_CANCELLED.
  auto result = OpenAsync(file.c_str(), nullptr);
  dd::Dialog d = dd::WaitForDialog("P12 Login");
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::Click(d, 2));
  EXPECT_EQ(result.get(), P12_WRONG_PASSWORD);
}

// On a platform that shows nothing (this test's offscreen one) and without a driver answering,
// nobody can type the password: the request ends at once instead of waiting for ever, saying that
// there was no display to ask on (not that the password was wrong); the file choice answers as
// cancelled.
TEST_F(P12DialogTest, WhereNobodyCanAnswerNoDialogWaits) {
  // The GUI thread runs, so a dialog would really be shown if the engine tried to show one.
  ASSERT_TRUE(dd::StartGui());
  int session = -1;
  // A session opened while dialogs are still answered, for the renewal below.
  ASSERT_EQ(pse->OpenSession(&session, nullptr, PASSWORD, file.c_str(), nullptr), 0);
  // From here no driver answers dialogs. The variable is set again before any assertion can end
  // the test.
  unsetenv("LUMADEX_DIALOGS_ANSWERED");
  auto password = OpenAsync(file.c_str(), "");
  auto choice = OpenAsync(nullptr, PASSWORD);
  // Login with a null password on an open session asks for the password again.
  auto renewal = std::async(std::launch::async, [&] { return pse->Login(session, 0, nullptr); });
  // Each wait is bounded by 60 seconds. The waits run one after another, so the whole check ends
  // within 180 seconds.
  const bool ended = password.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                     choice.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                     renewal.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  setenv("LUMADEX_DIALOGS_ANSWERED", "1", 1);
  // The future of std::async blocks in its destructor. Closing any dialog still open frees the
  // waiting thread, so a failing test does not hang.
  if (!ended) dd::CloseAllDialogs();
  ASSERT_TRUE(ended) << "a dialog waited for an answer";
  EXPECT_EQ(password.get(), P12_NO_DISPLAY);
  EXPECT_EQ(renewal.get(), P12_NO_DISPLAY);
  EXPECT_EQ(choice.get(), P12_CANCELLED);
}

TEST_F(P12DialogTest, FileIsChosenFromTheProfileFolder) {
  // Without a profile folder the chooser starts in the user's home, whatever folder the process
  // runs in.
  const struct {
    bool choose;
    bool profileSet;
  } cases[] = {{true, true}, {false, true}, {false, false}};
  // Italian headings, as the service shows them.
  dd::OnGui([] { platform::InstallQtTranslations(); });
  for (const auto& [choose, profileSet] : cases) {
    SCOPED_TRACE(std::string(choose ? "chosen" : "cancelled") + (profileSet ? "" : ", no profile folder"));
    // An empty string counts as no profile folder.
    snprintf(p12Settings.defaultProfileDir, sizeof p12Settings.defaultProfileDir, "%s",
             profileSet ? dir.path.c_str() : "");
    auto result = OpenAsync(nullptr, PASSWORD);
    dd::Dialog d = dd::WaitForDialog("Seleziona il file pkcs12 da utilizzare");
    ASSERT_TRUE(d);
    std::string shownFolder;
    // All widget inspection happens in one task on the GUI thread. An ASSERT inside the lambda
    // only returns from the lambda, not from the test.
    dd::OnGui([&] {
      auto* dialog = qobject_cast<QFileDialog*>(d.data());
      ASSERT_NE(dialog, nullptr);
      shownFolder = dialog->directory().absolutePath().toStdString();
      EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("file pkcs12 (*.p12 *.pfx)")});
      // Every heading of the detail view is shown whole.
      auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
      ASSERT_NE(view, nullptr);
      for (int section = 0; section < view->header()->count(); ++section) {
        const QString heading = view->model()->headerData(section, Qt::Horizontal).toString();
        // The section must be wider than the heading's text in pixels, so that no heading is cut.
        EXPECT_GT(view->header()->sectionSize(section), view->header()->fontMetrics().horizontalAdvance(heading))
            << heading.toStdString();
      }
      if (choose) {
        // As typed: selectFile leaves alone a name field that has the focus.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        // The full path typed into the name field, then accepted, picks the file.
        name->setText(QString::fromStdString(file));
        static_cast<QDialog*>(dialog)->accept();
      } else {
        dialog->reject();
      }
    });
    // shownFolder was copied out inside the GUI task, so it is read here after that task returned.
    EXPECT_EQ(shownFolder, profileSet ? dir.path : QDir::homePath().toStdString());
    // A chosen file opens with the password, and a cancelled choice answers P12_CANCELLED.
    EXPECT_EQ(result.get(), choose ? 0 : P12_CANCELLED);
  }
}

TEST_F(P12DialogTest, ChangeDialogChecksTheNewPasswordBeforeAccepting) {
  int session = -1;
  ASSERT_EQ(Open(file, PASSWORD, &session), 0);
  // With both passwords null, the engine shows the change dialog for them.
  auto result = std::async(std::launch::async, [&] { return pse->ChangePwd(session, 0, nullptr, nullptr); });
  dd::Dialog d = dd::WaitForDialog("Cambio Pin");
  ASSERT_TRUE(d);
  // Each attempt holds the three field values and the message expected. Every one is refused, and
  // the dialog stays open.
  struct Attempt {
    const char* oldPassword;
    const char* newPassword;
    const char* confirmation;
    const char* message;
  } attempts[] = {
      {"", "nuova456", "nuova456", "Pin mancante o inferiore a 4 car. Reinserisci."},
      {PASSWORD, "abc", "abc", "Pin mancante o inferiore a 4 car. Reinserisci."},
      {PASSWORD, "nuova456", "nuova457", "Errore di conferma Pin. Reinserisci."},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.message);
    dd::SetText(d, 1003, a.oldPassword);
    dd::SetText(d, 1001, a.newPassword);
    dd::SetText(d, 1002, a.confirmation);
    ASSERT_TRUE(dd::Click(d, IDOK));
    Settle();
    EXPECT_TRUE(Visible(d));
    EXPECT_EQ(dd::Text(d, 1004), a.message);
    // After each refusal all three password fields are cleared.
    for (int id : {1001, 1002, 1003}) EXPECT_EQ(dd::Text(d, id), "") << id;
  }
  dd::SetText(d, 1003, PASSWORD);
  dd::SetText(d, 1001, "nuova456");
  dd::SetText(d, 1002, "nuova456");
  ASSERT_TRUE(dd::Click(d, IDOK));
  // Valid entries accept the dialog, and the file then opens with the new password.
  EXPECT_EQ(result.get(), 0);
  int again = -1;
  EXPECT_EQ(Open(file, "nuova456", &again), 0);

  // An old password alone still leads to the dialog for the new one, and cancelling it answers
  // P12_CANCELLED.
  result = std::async(std::launch::async, [&] { return pse->ChangePwd(session, 0, PASSWORD, nullptr); });
  d = dd::WaitForDialog("Cambio Pin");
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::Click(d, 2));
  EXPECT_EQ(result.get(), P12_CANCELLED);
}

// Configuration reader for the locked-folder part of the page test. It answers only the
// defaultprofiledir key, with a fixed path and the lock flag set, and returns 1 for any other key.
int ReadLocked(const char* section, const char* key, char* buf, int size, int* value, int* locked) {
  if (std::string(key) != "defaultprofiledir") return 1;
  snprintf(buf, static_cast<size_t>(size), "/opt/profili");
  if (locked) *locked = 1;
  return 0;
}

TEST_F(P12DialogTest, PageShowsTheSettingsAndBrowsesForTheProfileFolder) {
  p12Settings.autoPropagation = 1;
  QWidget* created = nullptr;
  dd::OnGui([&] {
    // The page is created and shown on the GUI thread. The test owns the widget and deletes it
    // there as well.
    created = engine->GetPropertyPage()->Create(nullptr);
    created->show();
  });
  dd::Dialog page(created);
  EXPECT_EQ(dd::Text(page, 1008), "Propagazione certificati");
  EXPECT_EQ(dd::Text(page, 1007), "Directory profili (p12/pfx)");
  EXPECT_FALSE(dd::IsChecked(page, 1002));
  EXPECT_TRUE(dd::IsChecked(page, 1005));
  EXPECT_FALSE(dd::IsChecked(page, 1006));

  // The browse button opens a folder chooser that lists folders only.
  ASSERT_TRUE(dd::Click(page, 1004));
  dd::Dialog browser = dd::WaitForDialog("Seleziona la directory");
  ASSERT_TRUE(browser);
  dd::OnGui([&] {
    auto* dialog = qobject_cast<QFileDialog*>(browser.data());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    dialog->setDirectory(QString::fromStdString(dir.path));
    static_cast<QDialog*>(dialog)->accept();
  });
  ASSERT_TRUE(dd::WaitForClosed(browser));
  Settle();
  // Accepting the chooser puts the folder both into the page's field and straight into
  // p12Settings.
  EXPECT_EQ(dd::Text(page, 1003), dir.path);
  EXPECT_EQ(std::string(p12Settings.defaultProfileDir), dir.path);
  dd::OnGui([&] { delete created; });

  // A folder fixed by the administrator can be neither typed nor browsed.
  engine->ReadConfig = ReadLocked;
  engine->LoadSaveSettings(0);
  dd::OnGui([&] { created = engine->GetPropertyPage()->Create(nullptr); });
  // page now wraps the new widget, which is created but never shown.
  page = created;
  EXPECT_EQ(dd::Text(page, 1003), "/opt/profili");
  EXPECT_FALSE(dd::IsEnabled(page, 1003));
  EXPECT_FALSE(dd::IsEnabled(page, 1004));
  // Only the folder's field and browse button are disabled. The other controls stay usable.
  EXPECT_TRUE(dd::IsEnabled(page, 1005));
  dd::OnGui([&] { delete created; });
}

TEST_F(P12DialogTest, ConfigurationSheetShowsThePageTwice) {
  // ShowP12ConfigSheet blocks while the sheet is open, so it runs on another thread.
  auto result = std::async(std::launch::async, [] { return ShowP12ConfigSheet(nullptr); });
  dd::Dialog sheet = dd::WaitForDialog("P12 Configuration");
  ASSERT_TRUE(sheet);
  std::vector<std::string> titles;
  dd::OnGui([&] {
    auto* tabs = sheet->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) titles.push_back(tabs->tabText(i).toStdString());
    // Rejecting the sheet closes it, and the call still answers 0.
    qobject_cast<QDialog*>(sheet.data())->reject();
  });
  EXPECT_EQ(titles, (std::vector<std::string>{"PKCS12 KeyStore", "PKCS12 KeyStore pag2"}));
  EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace p12test
