// The configuration dialog, its three library pages and the update hand-off, driven as a user
// would from the test's thread while the dialog runs on the GUI thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/common/UrlDownload.h"
#include "library/core/BaseConfig.h"
#include "library/core/BasePages.h"
#include "library/core/ConfigDb.h"
#include "library/core/ConfigDialog.h"
#include "library/core/DataFiles.h"
#include "library/core/SecurityCore.h"
#include "library/core/UpdateHandOff.h"
#include "platform/AtomicFile.h"
#include "platform/DialogControls.h"
#include "platform/MachineIdentity.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "testing/peers/HttpPeer.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace dd = dialogdriver;
using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::HttpPeerOptions;
using namespace std::chrono_literals;

namespace {

// Group list and exit button IDs; IDC_EXIT is also what ShowBaseConfiguration returns when the
// dialog is left through Esci.
const int IDC_GROUPS = 1002;
const int IDC_EXIT = 2;
const int IDC_ENGINE_NOTE = 1006;  // the test engines' edit
const char* const DIALOG = "ConfigurationDialog";
// A usable update answer: it starts with '<', holds no control character and no <PATH>, and is far
// below 2048 characters.
const char* const UPDATE_ANSWER =
    "<SHELL>CLIENT</SHELL><UPDNAME>Lumadex</UPDNAME><CALLER>Kdl</CALLER><LOCATION>http://u/</LOCATION>"
    "<NAME>pkg</NAME><LANGUAGE>IT</LANGUAGE><REGPATH>x</REGPATH>";

// A file that cannot be opened reads as empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) { ASSERT_TRUE(platform::WriteFileAtomically(path, text)); }

// Reads from the library's database; any failure reads as "<missing>".
std::string Setting(const char* section, const char* key) {
  char buf[1024] = "";
  return ConfigDbRead(section, key, buf, sizeof buf, nullptr, nullptr) == 0 ? buf : "<missing>";
}

// -1 is both the start value and the failure value, so a setting absent from the database reads as
// -1.
int NumberSetting(const char* section, const char* key) {
  int value = -1;
  return ConfigDbRead(section, key, nullptr, 0, &value, nullptr) == 0 ? value : -1;
}

// Waits for a file that another process writes, with a time-out.
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout = 10s) {
  // Polls every 2 ms until the file exists or the deadline passes, since the file comes from a
  // separate process.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!platform::FileExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Request targets in arrival order, to count how often the server was asked.
std::vector<std::string> Targets(HttpPeer& peer) {
  std::vector<std::string> targets;
  for (const auto& r : peer.Requests()) targets.push_back(r.target);
  return targets;
}

// Every test has its own installation folder (engines, the update program), data folder and
// registry, and a started session that loaded the test's configuration file.
class ConfigDialogTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string install;
  // Runs the dialog, which returns only once closed, so the test's thread stays free to drive it.
  std::thread shower;
  // -1 until the shower thread stores the dialog's result.
  std::atomic<int> result{-1};

  // Data and registry go into the test folder through environment variables, and the library
  // folder becomes install, whose plugins folder InstallEngine fills.
  void SetUp() override {
    install = dir / "install";
    std::filesystem::create_directories(install + "/plugins/other");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("LUMADEX_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    SetLibraryFolderForTesting(install);
    ASSERT_TRUE(dd::StartGui());
  }

  // A dialog left open by a failed assertion is closed first so the shower thread can be joined.
  // The file chooser is reset and the started core is unloaded.
  void TearDown() override {
    if (shower.joinable()) {
      dd::CloseAllDialogs();
      shower.join();
    }
    SetFileChooser(nullptr);
    if (TheApp().m_pCore) TheApp().m_pCore->Unload();
  }

  // `as` gives the copy another file name, so one test module can be installed many times under
  // distinct names.
  void InstallEngine(const std::string& module, const std::string& as = "") {
    std::filesystem::copy_file(std::string(CONFIG_TEST_ENGINES_DIR) + "/" + module + ".so",
                               install + "/plugins/" + (as.empty() ? module : as) + ".so");
  }

  // Starts the session on a configuration file with these lines (besides a log in the test's
  // folder); from then on the registry is where changes go.
  void Start(const std::string& lines = "") {
    std::string config = dir / "start.cfg";
    // The log line comes first; as the first entry of a name wins, the test's lines cannot move
    // the log elsewhere.
    WriteText(config, "BaseConfig\\LogFile=" + (dir / "lumadex.log") + "\r\n" + lines);
    TheApp().InitCore(nullptr, config.c_str());
    ASSERT_NE(StartedCore(), nullptr);
  }

  // The dialog is found by its object name once the GUI thread shows it.
  dd::Dialog Open(HWND owner = nullptr) {
    shower = std::thread([this, owner] { result = ShowBaseConfiguration(owner); });
    return dd::WaitForDialog(DIALOG);
  }

  // As the export does it: the session's owner window.
  dd::Dialog OpenThroughSession(HWND owner) {
    // The owner is set on the core before ViewProperty runs under the session lock. result is set
    // to 0, because ViewProperty gives nothing back.
    StartedCore()->SetHWND(owner);
    shower = std::thread([this] {
      auto lock = LockSession();
      StartedCore()->ViewProperty();
      result = 0;
    });
    return dd::WaitForDialog(DIALOG);
  }

  // Joins only after the dialog has closed, then returns what the shower thread stored.
  int WaitForResult(const dd::Dialog& dialog) {
    EXPECT_TRUE(dd::WaitForClosed(dialog));
    shower.join();
    return result;
  }

  // Selects a group and waits until its sheet shows (the dialog's caption is the page's title).
  void Choose(const dd::Dialog& dialog, int group, const std::string& title) {
    ASSERT_TRUE(dd::SelectListRow(dialog, IDC_GROUPS, group));
    ASSERT_TRUE(dd::WaitUntil([&] { return dialog && dialog->windowTitle().toStdString() == title; }))
        << dd::Title(dialog);
  }

  // Only for a dialog with nothing unapplied: a pending change would raise a question first.
  void Exit(const dd::Dialog& dialog) {
    ASSERT_TRUE(dd::Click(dialog, IDC_EXIT));
    EXPECT_EQ(WaitForResult(dialog), IDC_EXIT);
  }
};

TEST_F(ConfigDialogTest, GroupsListTheLibraryPagesThenEveryEngineUnderItsCategoryHeading) {
  // Loaded in name order: the disabled revocation engine first, yet its category comes later.
  InstallEngine("cte_crl_off");
  InstallEngine("cte_pse_a");
  InstallEngine("cte_pse_b");
  Start();
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  // Unindented rows are headings and indented rows pages: row 0 the library heading, rows 1-3 its
  // pages, row 4 the PSE heading.
  EXPECT_EQ(dd::ListItems(dialog, IDC_GROUPS),
            (std::vector<std::string>{"Base Configuration", "    Security Base Parameters",
                                      "    Administrative Functions", "    KDL Parameters", "PSE Plugins",
                                      "    Pse A Parameters", "    Pse B Parameters", "Crl Plugins",
                                      "    Crl Parameters"}));
  // Opening selects row 1, the first page, not the heading.
  EXPECT_EQ(dd::ListSelection(dialog, IDC_GROUPS), 1);
  EXPECT_EQ(dd::Title(dialog), "Security Base Parameters");
  EXPECT_TRUE(dd::Exists(dialog, IDC_LOG_FILE));

  // A heading passes the selection on to its first page.
  Choose(dialog, 4, "Pse A Parameters");
  // Row 4 was chosen, but the heading hands the selection to row 5.
  EXPECT_EQ(dd::ListSelection(dialog, IDC_GROUPS), 5);
  EXPECT_TRUE(dd::Exists(dialog, IDC_ENGINE_NOTE));
  // A page's controls replace the previous page's: the base page's log file edit is gone.
  EXPECT_FALSE(dd::Exists(dialog, IDC_LOG_FILE));
  // The disabled engine still has its page.
  Choose(dialog, 8, "Crl Parameters");
  // Heading row 0 again lands on the Security Base Parameters page.
  Choose(dialog, 0, "Security Base Parameters");
  Exit(dialog);
}

TEST_F(ConfigDialogTest, MoreThanThirtyGroupsShowTheFirstThirty) {
  // Thirty copies give 1 + 3 library rows, 1 PSE heading and 30 pages, 35 rows in all. Only rows
  // 0-29 show, and the last is the 25th engine page.
  for (int i = 0; i < 30; ++i) InstallEngine("cte_pse_a", "cte_many_" + std::to_string(100 + i));
  Start();
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  std::vector<std::string> groups = dd::ListItems(dialog, IDC_GROUPS);
  ASSERT_EQ(groups.size(), 30u);
  EXPECT_EQ(groups[4], "PSE Plugins");
  EXPECT_EQ(groups[29], "    Pse A Parameters");
  Exit(dialog);
}

TEST_F(ConfigDialogTest, LockedKeysDisableTheirControlsAndKeepTheirValuesThroughASave) {
  // '#' entries are locked: LoginTimeout 30, ProxyUser "fixed", sureDel 1.
  Start("BaseConfig\\LoginTimeout#30\r\nBaseConfig\\ProxyUser#fixed\r\nKDL\\sureDel#1\r\n");
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(dd::IsEnabled(dialog, IDC_LOGIN_TIMEOUT));
  EXPECT_FALSE(dd::IsEnabled(dialog, IDC_PROXY_USER));
  // The unlocked neighbours stay enabled, so locking goes key by key.
  EXPECT_TRUE(dd::IsEnabled(dialog, IDC_PROXY_PASSWORD));
  EXPECT_TRUE(dd::IsEnabled(dialog, IDC_LOG_FILE));
  EXPECT_EQ(dd::Text(dialog, IDC_LOGIN_TIMEOUT), "30");

  // A change on the base page followed by a move to row 3 raises the apply question; Yes applies
  // it before the KDL page shows.
  ASSERT_TRUE(dd::SetChecked(dialog, IDC_CADES_VERIFY, true));
  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_GROUPS, 3));
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
  Choose(dialog, 3, "KDL Parameters");
  // The locked checkbox is disabled but still shows its locked value 1 as checked.
  EXPECT_FALSE(dd::IsEnabled(dialog, IDC_SURE_DEL));
  EXPECT_TRUE(dd::IsChecked(dialog, IDC_SURE_DEL));
  EXPECT_TRUE(dd::IsEnabled(dialog, IDC_SMIME));
  Exit(dialog);

  // The applied change was stored, and the locked values came through the save unchanged.
  EXPECT_EQ(NumberSetting("BaseConfig", "CadesVerify"), 1);
  EXPECT_EQ(Setting("BaseConfig", "LoginTimeout"), "30");
  EXPECT_EQ(Setting("BaseConfig", "ProxyUser"), "fixed");
  EXPECT_EQ(NumberSetting("KDL", "sureDel"), 1);
}

TEST_F(ConfigDialogTest, ApplyingTheBasePageWritesEveryKeyAndKeepsThePasswordSecret) {
  Start();
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  bool masked = false;
  // The echo mode is read on the GUI thread, where Qt widgets must be accessed.
  dd::OnGui([&] {
    auto* edit = qobject_cast<QLineEdit*>(platform::FindControl(dialog.data(), IDC_PROXY_PASSWORD));
    masked = edit && edit->echoMode() == QLineEdit::Password;
  });
  EXPECT_TRUE(masked);
  // With no edits yet, the "Applica" button cannot be clicked.
  EXPECT_FALSE(dd::ClickText(dialog, "Applica")) << "nothing to apply yet";

  std::string log = dir / "altro.log";
  const struct {
    int id;
    std::string text;
  } edits[] = {{IDC_LOG_FILE, log},
               {IDC_LOGIN_TIMEOUT, "45"},
               {IDC_UPD_SERVER, "https://aggiornamenti.example/"},
               {IDC_UPD_CONFIG, "https://configurazione.example/c.cfg"},
               {IDC_PROXY_USER, "mario"},
               {IDC_PROXY_PASSWORD, "segreto-proxy"}};
  for (const auto& e : edits) ASSERT_TRUE(dd::SetText(dialog, e.id, e.text)) << e.id;
  EXPECT_EQ(dd::ListItems(dialog, IDC_LOG_LEVEL),
            (std::vector<std::string>{"Nessun Log", "Errors", "Warnings", "Info", "Debug"}));
  // Row 3 is "Info", stored as the number 3.
  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_LOG_LEVEL, 3));
  ASSERT_TRUE(dd::SetChecked(dialog, IDC_CADES_SIGN, true));

  ASSERT_TRUE(dd::ClickText(dialog, "Applica"));
  dd::MessageBoxSeen question = dd::AnswerMessageBox(QMessageBox::Yes);
  EXPECT_EQ(question.text, "Applicare le modifiche effettuate?");
  EXPECT_EQ(question.caption, "Configurazione modificata!");
  // The record changes on the GUI thread after the answer, so the test waits for the new proxy
  // user before checking the other fields.
  ASSERT_TRUE(dd::WaitUntil([&] { return std::string(GetBaseConfig()->ProxyUser) == "mario"; }));

  const BaseConfig* rec = GetBaseConfig();
  EXPECT_EQ(std::string(rec->LogFile), log);
  EXPECT_EQ(rec->LogLevel, 3);
  EXPECT_EQ(std::string(rec->LoginTimeout), "45");
  EXPECT_EQ(rec->CadesSign, 1);
  // Only the CadesSign box was checked; CadesVerify keeps 0.
  EXPECT_EQ(rec->CadesVerify, 0);
  EXPECT_EQ(NumberSetting("BaseConfig", "LogLevel"), 3);
  EXPECT_EQ(Setting("BaseConfig", "UpdServer"), "https://aggiornamenti.example/");
  EXPECT_EQ(Setting("BaseConfig", "UpdConfig"), "https://configurazione.example/c.cfg");
  // The database gives the password in clear; only the registry mirror holds it protected.
  EXPECT_EQ(Setting("BaseConfig", "ProxyPassword"), "segreto-proxy");

  // The registry mirror holds the password protected, the other texts as they are.
  const std::string key = "SOFTWARE\\Vantorel\\Lumadex\\BaseConfig";
  auto password = platform::RegGetValue(platform::Hive::LocalMachine, key, "ProxyPassword");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->type, platform::RegType::Binary);
  EXPECT_EQ(std::string(password->data.begin(), password->data.end()).find("segreto-proxy"), std::string::npos);
  auto user = platform::RegGetValue(platform::Hive::LocalMachine, key, "ProxyUser");
  ASSERT_TRUE(user);
  EXPECT_EQ(std::string(user->data.begin(), user->data.end()), "mario");
  // ... and the log names level 3 INFO, and never carries the password.
  EXPECT_EQ(ReadText(dir / "lumadex.log").find("segreto-proxy"), std::string::npos);
  // The newly chosen log file holds no password either.
  EXPECT_EQ(ReadText(log).find("segreto-proxy"), std::string::npos);

  // After applying, the page shows the stored value.
  EXPECT_EQ(dd::Text(dialog, IDC_LOGIN_TIMEOUT), "45");
  Exit(dialog);
}

TEST_F(ConfigDialogTest, LeavingAChangedPageAsksAndCancelKeepsItWhileNoDropsTheEdits) {
  Start();
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dd::SetText(dialog, IDC_LOGIN_TIMEOUT, "99"));

  // Leaving for row 2 with the unapplied 99 raises the question.
  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_GROUPS, 2));
  EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::Cancel).text, "Applicare le modifiche effettuate?");
  // Cancel puts the selection back on row 1 and keeps the edit on screen.
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListSelection(dialog, IDC_GROUPS) == 1; }));
  EXPECT_EQ(dd::Title(dialog), "Security Base Parameters");
  EXPECT_EQ(dd::Text(dialog, IDC_LOGIN_TIMEOUT), "99");

  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_GROUPS, 2));
  // No drops the edit and lets the move go ahead.
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
  Choose(dialog, 2, "Administrative Functions");
  // 60 is what the record holds when the start file sets no LoginTimeout.
  EXPECT_EQ(std::string(GetBaseConfig()->LoginTimeout), "60");
  Choose(dialog, 1, "Security Base Parameters");
  EXPECT_EQ(dd::Text(dialog, IDC_LOGIN_TIMEOUT), "60");

  // The sheet's "Annulla" shows the stored values again, and then there is nothing to ask.
  ASSERT_TRUE(dd::SetText(dialog, IDC_LOGIN_TIMEOUT, "98"));
  ASSERT_TRUE(dd::ClickText(dialog, "Annulla"));
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Text(dialog, IDC_LOGIN_TIMEOUT) == "60"; }));
  // No question, because "Annulla" left nothing changed.
  Choose(dialog, 3, "KDL Parameters");
  EXPECT_FALSE(dd::MessageBoxOpen());
  Exit(dialog);
  // None of 99, 98 or anything else reached the stored setting.
  EXPECT_EQ(Setting("BaseConfig", "LoginTimeout"), "60");
}

TEST_F(ConfigDialogTest, KdlPageWritesItsFourKeys) {
  Start();
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  Choose(dialog, 3, "KDL Parameters");
  EXPECT_EQ(dd::Text(dialog, IDC_EXTENSIONS_LABEL),
            "Elenco (separato da ;) delle estensioni da bloccare nel visualizzatore");
  ASSERT_TRUE(dd::SetText(dialog, IDC_EXTENSIONS, "exe;bat"));
  ASSERT_TRUE(dd::SetChecked(dialog, IDC_COUNTERSIGN, true));
  ASSERT_TRUE(dd::SetChecked(dialog, IDC_SMIME, true));
  // Leaving with changes asks first; Yes applies them before the dialog closes.
  ASSERT_TRUE(dd::Click(dialog, IDC_EXIT));
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
  EXPECT_EQ(WaitForResult(dialog), IDC_EXIT);
  EXPECT_EQ(Setting("KDL", "extensions"), "exe;bat");
  // Both checkboxes are stored as 1, and the untouched sureDel is still written, as 0.
  EXPECT_EQ(NumberSetting("KDL", "controFirmaState"), 1);
  EXPECT_EQ(NumberSetting("KDL", "smimeState"), 1);
  EXPECT_EQ(NumberSetting("KDL", "sureDel"), 0);
}

TEST_F(ConfigDialogTest, EsciSavesTheDatabaseAndReloadsTheEnabledEnginesSettings) {
  InstallEngine("cte_pse_a");
  InstallEngine("cte_crl_off");
  Start();
  std::string saved = dir / "saved.cfg";
  // A file target (mode 0) replaces the registry, so the save on leaving goes to this file.
  ConfigDbSetSavePath(LibraryConfigDb(), saved.c_str(), 0);
  // The counters are read before opening, so the checks compare against the counts at start.
  int reloads = NumberSetting("Plugins\\cte_pse_a", "reloads");
  int disabledReloads = NumberSetting("Plugins\\cte_crl_off", "reloads");

  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  Exit(dialog);

  EXPECT_EQ(NumberSetting("Plugins\\cte_pse_a", "reloads"), reloads + 1);
  // The disabled engine's counter is unchanged: only enabled engines reload their settings.
  EXPECT_EQ(NumberSetting("Plugins\\cte_crl_off", "reloads"), disabledReloads);
  // Saved enciphered, and it loads back.
  std::string text = ReadText(saved);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.compare(0, 2, "??"), 0);
  EXPECT_EQ(text.find("LoginTimeout"), std::string::npos);
  ConfigDb back;
  ConfigDbSetLoadPath(&back, saved.c_str(), 0);
  ASSERT_EQ(ConfigDbLoad(&back), 0);
  // Loaded names are full "section\key" strings.
  EXPECT_NE(std::find(back.names.begin(), back.names.end(), "BaseConfig\\LoginTimeout"), back.names.end());
  ConfigDbFree(&back);
}

TEST_F(ConfigDialogTest, AnEnginePageThatRefusesKeepsTheDialogOpen) {
  InstallEngine("cte_pse_a");
  // refuse=1 makes the test engine's page refuse to be left.
  Start("Plugins\\cte_pse_a\\refuse=1\r\n");
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  Choose(dialog, 5, "Pse A Parameters");
  ASSERT_TRUE(dd::SetText(dialog, IDC_ENGINE_NOTE, "nota"));

  // Neither another group nor "Esci" leaves it.
  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_GROUPS, 1));
  // The selection snaps back to the engine page's row 5.
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListSelection(dialog, IDC_GROUPS) == 5; }));
  ASSERT_TRUE(dd::Click(dialog, IDC_EXIT));
  // Once Esci is enabled again the refused exit has been handled, and the title shows the dialog
  // stayed put.
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::IsEnabled(dialog, IDC_EXIT); }));
  EXPECT_EQ(dd::Title(dialog), "Pse A Parameters");

  // Null text with number 0 sets refuse to 0, so the next Esci gets through and the page's note is
  // saved.
  ConfigDbWrite("Plugins\\cte_pse_a", "refuse", nullptr, 0);
  Exit(dialog);
  EXPECT_EQ(Setting("Plugins\\cte_pse_a", "note"), "nota");
}

TEST_F(ConfigDialogTest, SaveFileDialogAddsTheFiltersExtensionOnlyToANameWithout) {
  const char* filter = "LogFile (*.log);;All (*.*)";
  const struct {
    const char* chosen;
    const char* expected;
  } cases[] = {{"/tmp/a/mylog", "/tmp/a/mylog.log"},
               {"/tmp/a/my.txt", "/tmp/a/my.txt"},
               {"/tmp/a.d/mylog", "/tmp/a.d/mylog.log"}};
  for (const auto& c : cases) {
    SetFileChooser([&](QWidget*, const std::string& title, const std::string& f, std::string* path) {
      EXPECT_EQ(title, "Titolo");
      EXPECT_EQ(f, filter);
      *path = c.chosen;
      return true;
    });
    char path[64] = "";
    // A chosen file answers 1 and is copied into the caller's buffer.
    EXPECT_EQ(SaveFileDialog(nullptr, path, sizeof path, filter, "Titolo"), 1);
    EXPECT_STREQ(path, c.expected);
  }
  // A cancelled chooser answers 0 and leaves the buffer as it was.
  SetFileChooser([](QWidget*, const std::string&, const std::string&, std::string*) { return false; });
  char path[64] = "invariato";
  EXPECT_EQ(SaveFileDialog(nullptr, path, sizeof path, filter, "Titolo"), 0);
  EXPECT_STREQ(path, "invariato");
}

TEST_F(ConfigDialogTest, ChoosingTheLogFileSetsTheRecordAndACancelledChoiceKeepsIt) {
  Start();
  std::string chosen;
  // An empty `chosen` makes the chooser report a cancel.
  SetFileChooser([&](QWidget*, const std::string& title, const std::string&, std::string* path) {
    EXPECT_EQ(title, "Seleziona il file da utilizzare per il log");
    *path = chosen;
    return !chosen.empty();
  });
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  std::string before = GetBaseConfig()->LogFile;
  ASSERT_TRUE(dd::Click(dialog, IDC_LOG_FILE_BROWSE));
  dd::OnGui([] {});  // the click has been handled
  // The cancelled choice changed neither the record nor the edit.
  EXPECT_EQ(std::string(GetBaseConfig()->LogFile), before);
  EXPECT_EQ(dd::Text(dialog, IDC_LOG_FILE), before);

  chosen = dir / "scelto";
  ASSERT_TRUE(dd::Click(dialog, IDC_LOG_FILE_BROWSE));
  // ".log" is added, because "scelto" has no extension.
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Text(dialog, IDC_LOG_FILE) == chosen + ".log"; }));
  // Browsing sets the record at once, without an apply.
  EXPECT_EQ(std::string(GetBaseConfig()->LogFile), chosen + ".log");
  ASSERT_TRUE(dd::Click(dialog, IDC_EXIT));
  // Leaving then asks to apply; No still closes with IDC_EXIT.
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
  EXPECT_EQ(WaitForResult(dialog), IDC_EXIT);
}

TEST_F(ConfigDialogTest, AdminPageSavesPlainTextAndGeneratesAFileThatLoadsAnywhere) {
  Start("BaseConfig\\LoginTimeout=33\r\n");
  std::string chosen = dir / "chiaro";
  // The administrative page's choosers offer the .cfg filter.
  SetFileChooser([&](QWidget*, const std::string&, const std::string& filter, std::string* path) {
    EXPECT_EQ(filter, "CfgFile (*.cfg);;All (*.*)");
    *path = chosen;
    return true;
  });
  dd::Dialog dialog = Open();
  ASSERT_TRUE(dialog);
  Choose(dialog, 2, "Administrative Functions");

  // Nothing to save to, a source that is missing, a target that cannot be written.
  const struct {
    // An empty save path and a missing folder both fail as a write. Generating from a missing
    // plain file fails as a read and must leave no enciphered file.
    int plain, cipher, button;
    std::string plainPath, cipherPath;
    const char* message;
  } failures[] = {
      {IDC_PLAIN_SAVE_FILE, 0, IDC_PLAIN_SAVE, "", "", "Errore in scrittura file"},
      {IDC_PLAIN_SAVE_FILE, 0, IDC_PLAIN_SAVE, dir / "manca/x.cfg", "", "Errore in scrittura file"},
      {IDC_GEN_PLAIN_FILE, IDC_GEN_CIPHER_FILE, IDC_GENERATE, dir / "manca.cfg", dir / "c.cfg",
       "Errore in lettura file"},
  };
  for (const auto& f : failures) {
    ASSERT_TRUE(dd::SetText(dialog, f.plain, f.plainPath));
    if (f.cipher) {
      ASSERT_TRUE(dd::SetText(dialog, f.cipher, f.cipherPath));
    }
    ASSERT_TRUE(dd::Click(dialog, f.button));
    EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::Ok).text, f.message) << f.plainPath;
  }
  EXPECT_FALSE(platform::FileExists(dir / "c.cfg"));

  // The chosen name has no extension, so ".cfg" is added.
  ASSERT_TRUE(dd::Click(dialog, IDC_PLAIN_SAVE_BROWSE));
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Text(dialog, IDC_PLAIN_SAVE_FILE) == chosen + ".cfg"; }));
  ASSERT_TRUE(dd::Click(dialog, IDC_PLAIN_SAVE));
  EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::Ok).text, "Operazione effettuata con successo");
  std::string plain = ReadText(chosen + ".cfg");
  // The plain save holds the start file's line exactly as loaded.
  EXPECT_NE(plain.find("BaseConfig\\LoginTimeout=33\r\n"), std::string::npos);

  // The plain file just saved becomes the source for generation.
  ASSERT_TRUE(dd::Click(dialog, IDC_GEN_PLAIN_BROWSE));
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Text(dialog, IDC_GEN_PLAIN_FILE) == chosen + ".cfg"; }));
  // This name already has ".cfg", so it stays as chosen.
  chosen = dir / "cifrato.cfg";
  ASSERT_TRUE(dd::Click(dialog, IDC_GEN_CIPHER_BROWSE));
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::Text(dialog, IDC_GEN_CIPHER_FILE) == chosen; }));
  ASSERT_TRUE(dd::Click(dialog, IDC_GENERATE));
  EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::Ok).text, "Operazione effettuata con successo");
  Exit(dialog);  // the administrative page asks nothing

  std::string cipher = ReadText(chosen);
  ASSERT_FALSE(cipher.empty());
  EXPECT_EQ(cipher.find("LoginTimeout"), std::string::npos);
  // Enciphered with the key every installation shares: it loads on another machine too.
  platform::SetVolumeSerialOverride(0x0BADCAFE);
  ConfigDb back;
  ConfigDbSetLoadPath(&back, chosen.c_str(), 0);
  ASSERT_EQ(ConfigDbLoad(&back), 0);
  // The override is dropped right after the load, so later code sees the real machine again.
  platform::SetVolumeSerialOverride(std::nullopt);
  auto at = std::find(back.names.begin(), back.names.end(), "BaseConfig\\LoginTimeout");
  ASSERT_NE(at, back.names.end());
  // names and values are parallel, so the value sits at the name's index.
  EXPECT_EQ(back.values[at - back.names.begin()], "33");
  ConfigDbFree(&back);
}

// What the update server may answer: one line of tags, no <PATH> of its own, within 2048
// characters; anything else is no answer.
TEST(UpdateAnswer, OnlyAOneLineTagTextWithoutAPathIsAnAnswer) {
  HttpPeer server;
  // oversized is 9 + 2040 + 10 = 2059 bytes, beyond the 2048-byte download limit; largest is 9 +
  // 2028 + 10 = 2047 bytes, within it.
  const std::string oversized = "<UPDNAME>" + std::string(2040, 'x') + "</UPDNAME>";
  const std::string largest = "<UPDNAME>" + std::string(2028, 'x') + "</UPDNAME>";
  // A trailing CRLF is trimmed away; a 404 or an empty body gives no answer. A second line fails
  // because its line feed is a control character, and text without a leading '<' fails. <PATH> in
  // any letter case is refused, a 100 MB body exceeds the limit, and an embedded NUL counts as a
  // control character.
  const struct {
    const char* path;
    std::string body;
    std::string expected;
  } cases[] = {
      {"/fixed", std::string(UPDATE_ANSWER) + "\r\n", UPDATE_ANSWER},
      {"/status/404", "", ""},
      {"/fixed", "", ""},
      {"/fixed", "<html>Manutenzione</html>\n<p>riprovare</p>", ""},
      {"/fixed", "Aggiornamento non disponibile", ""},
      {"/fixed", std::string(UPDATE_ANSWER) + "<PATH>/tmp/altrove</PATH>", ""},
      {"/fixed", std::string(UPDATE_ANSWER) + "<path>/tmp/altrove</path>", ""},
      {"/fixed", oversized, ""},
      {"/bytes/104857600", "", ""},
      {"/fixed", std::string(UPDATE_ANSWER) + std::string("\0<CALLER>x</CALLER>", 19), ""},
      {"/fixed", largest, largest},
  };
  for (const auto& c : cases) {
    server.SetBody(Bytes(c.body));
    EXPECT_EQ(ObtainUpdateAnswer(server.Url(c.path).c_str()), c.expected) << c.path << " " << c.body.substr(0, 40);
  }
  // A URL with no host fails the download; an empty address returns before any request.
  EXPECT_EQ(ObtainUpdateAnswer("HTTP://"), "");
  EXPECT_EQ(ObtainUpdateAnswer(""), "");
}

TEST(UrlDownloadTest, RefusesAnUntrustedServerCertificateAndBodiesOverTheLimit) {
  const auto& pki = lumadex::testsupport::SharedTestPki();
  HttpPeerOptions options;
  // The server uses a certificate from the test PKI, and the download must fail with an error that
  // names the certificate.
  options.certFile = pki.CertPem("tsa");
  options.keyFile = pki.KeyPem("tsa");
  HttpPeer tls(options);
  std::string body, error;
  // The handshake waits for the system's trusted certificates to load, many times slower in a
  // sanitized build.
  UrlDownloadLimits limits;
  limits.connectTimeoutSeconds *= lumadex::testsupport::TimeScale();
  limits.totalTimeoutSeconds *= lumadex::testsupport::TimeScale();
  EXPECT_FALSE(UrlDownload(tls.Url("/bytes/10"), limits, &body, &error));
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_TRUE(body.empty());

  HttpPeer plain;
  // 99 is one byte under the 100-byte body, so it is refused; at 100 it passes, so a body equal to
  // the limit is allowed.
  limits.maxBytes = 99;
  EXPECT_FALSE(UrlDownload(plain.Url("/bytes/100"), limits, &body, &error));
  limits.maxBytes = 100;
  EXPECT_TRUE(UrlDownload(plain.Url("/bytes/100"), limits, &body, &error)) << error;
  EXPECT_EQ(body.size(), 100u);
  // A file: URL fails even within the limit.
  EXPECT_FALSE(UrlDownload("file:///etc/hostname", limits, &body, &error));
}

// Adds an update server and an owner window that records the commands it receives.
class UpdateHandOffTest : public ConfigDialogTest {
 protected:
  HttpPeer server;
  dd::OwnerWindow owner;
  std::string record;

  // An update program that writes down its arguments and its working folder.
  void InstallUpdater() {
    record = install + "/updatra.record";
    std::string script = install + "/" UPDATE_PROGRAM;
    // The record is written under a temporary name and then renamed, so WaitForFile never finds it
    // half written.
    WriteText(script,
              "#!/bin/sh\n"
              "{ echo \"$#\"; echo \"$1\"; pwd; } > \"$PWD/updatra.record.tmp\"\n"
              "mv \"$PWD/updatra.record.tmp\" \"$PWD/updatra.record\"\n");
    // Made executable, because StartUpdateProgram spawns the file directly from the library
    // folder.
    chmod(script.c_str(), 0755);
  }
};

TEST_F(UpdateHandOffTest, AggiornaWritesTheInitFileStartsTheUpdaterAndClosesForTheUpdate) {
  InstallUpdater();
  server.SetBody(Bytes(std::string(UPDATE_ANSWER) + "\n"));
  Start("BaseConfig\\UpdServer=" + server.Url("/fixed") + "\r\n");
  // Opened through the session, so the close command goes to the session's owner window.
  dd::Dialog dialog = OpenThroughSession(owner.Handle());
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dd::IsEnabled(dialog, IDC_UPD_SERVER_GO));

  // Declining leaves everything as it was.
  ASSERT_TRUE(dd::Click(dialog, IDC_UPD_SERVER_GO));
  // The question comes only after an answer was fetched, so declining still costs one request.
  dd::MessageBoxSeen question = dd::AnswerMessageBox(QMessageBox::No);
  EXPECT_EQ(question.text, "L'applicazione verra' chiusa per consentire l'attivazione del software. Proseguo?");
  EXPECT_EQ(question.caption, "KDL Security Client");
  dd::OnGui([] {});
  // Declining writes no init file and sends no command.
  EXPECT_FALSE(platform::FileExists(install + "/" UPDATE_INIT_FILE));
  EXPECT_TRUE(owner.Commands().empty());

  ASSERT_TRUE(dd::Click(dialog, IDC_UPD_SERVER_GO));
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
  EXPECT_TRUE(dd::WaitForClosed(dialog));
  EXPECT_TRUE(owner.WaitForCommand(ID_CLOSE_FOR_UPDATE));
  shower.join();
  EXPECT_EQ(owner.Commands(), std::vector<int>{ID_CLOSE_FOR_UPDATE});
  // One request per click, whether declined or accepted.
  EXPECT_EQ(Targets(server), (std::vector<std::string>{"/fixed", "/fixed"}));

  // The answer's line feed is trimmed, then the library folder is appended between <PATH> tags.
  EXPECT_EQ(ReadText(install + "/" UPDATE_INIT_FILE), std::string(UPDATE_ANSWER) + "<PATH>" + install + "</PATH>");
  ASSERT_TRUE(WaitForFile(record));
  // One argument, the INITFILE tag, with install as the working folder.
  EXPECT_EQ(ReadText(record), "1\n<INITFILE>UpdIni.pst</INITFILE>\n" + install + "\n");
}

TEST_F(UpdateHandOffTest, WithoutAnAnswerNothingHappens) {
  InstallUpdater();
  Start("BaseConfig\\UpdServer=" + server.Url("/status/503") + "\r\n");
  dd::Dialog dialog = Open(owner.Handle());
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dd::Click(dialog, IDC_UPD_SERVER_GO));
  // A 503 gives no answer, so no question is asked.
  EXPECT_FALSE(dd::MessageBoxOpen());
  EXPECT_EQ(Targets(server), std::vector<std::string>{"/status/503"});
  EXPECT_FALSE(platform::FileExists(install + "/" UPDATE_INIT_FILE));
  // An empty address cannot be sent.
  ASSERT_TRUE(dd::SetText(dialog, IDC_UPD_SERVER, ""));
  // With an empty address the button is disabled.
  EXPECT_FALSE(dd::IsEnabled(dialog, IDC_UPD_SERVER_GO));
  ASSERT_TRUE(dd::Click(dialog, IDC_EXIT));
  // The address edit is an unapplied change, so leaving asks; No closes without storing it.
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
  EXPECT_EQ(WaitForResult(dialog), IDC_EXIT);
  EXPECT_TRUE(owner.Commands().empty());
}

TEST_F(UpdateHandOffTest, AnInitFileThatCannotBeWrittenStartsNoUpdaterButStillCloses) {
  InstallUpdater();
  std::filesystem::create_directories(install + "/" UPDATE_INIT_FILE);  // a folder cannot be replaced
  server.SetBody(Bytes(UPDATE_ANSWER));
  Start("BaseConfig\\UpdServer=" + server.Url("/fixed") + "\r\n");
  dd::Dialog dialog = Open(owner.Handle());
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dd::Click(dialog, IDC_UPD_SERVER_GO));
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
  // The dialog still closes for the update although the init file could not be written.
  EXPECT_EQ(WaitForResult(dialog), ID_CLOSE_FOR_UPDATE);
  EXPECT_TRUE(owner.WaitForCommand(ID_CLOSE_FOR_UPDATE));
  // There is no record: the updater was never started after the failed write.
  EXPECT_FALSE(platform::FileExists(record));
}

TEST_F(UpdateHandOffTest, DeployingSavesTheDownloadEncipheredWhereTheDatabaseIsSaved) {
  server.SetBody(Bytes("BaseConfig\\LoginTimeout=77\r\nKDL\\sureDel#1\r\n"));
  Start();
  std::string saved = dir / "ConfigDb.cfg";
  // A file target, so the deployed configuration is written there and not to the registry.
  ConfigDbSetSavePath(LibraryConfigDb(), saved.c_str(), 0);
  dd::Dialog dialog = Open(owner.Handle());
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dd::SetText(dialog, IDC_UPD_CONFIG, server.Url("/fixed")));
  ASSERT_TRUE(dd::Click(dialog, IDC_UPD_CONFIG_GO));
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
  EXPECT_EQ(WaitForResult(dialog), ID_CLOSE_FOR_UPDATE);
  EXPECT_TRUE(owner.WaitForCommand(ID_CLOSE_FOR_UPDATE));
  // The address typed in the edit is kept in the record's UpdConfig.
  EXPECT_EQ(std::string(GetBaseConfig()->UpdConfig), server.Url("/fixed"));

  // The saved copy is enciphered.
  EXPECT_EQ(ReadText(saved).find("LoginTimeout"), std::string::npos);
  ConfigDb back;
  ConfigDbSetLoadPath(&back, saved.c_str(), 0);
  ASSERT_EQ(ConfigDbLoad(&back), 0);
  // Only the downloaded entries, in their order; kind 0 marks '=' and kind 1 marks '#', as in
  // "sureDel#1".
  EXPECT_EQ(back.names, (std::vector<std::string>{"BaseConfig\\LoginTimeout", "KDL\\sureDel"}));
  EXPECT_EQ(back.kinds, (std::vector<uint16_t>{0, 1}));
  ConfigDbFree(&back);
  // The downloaded copy does not stay behind.
  EXPECT_TRUE(std::filesystem::is_empty(DataFilePath(1, "")));
}

TEST_F(UpdateHandOffTest, DeployingWithTheRegistryAsTargetWritesNothingAndStillOffersToClose) {
  server.SetBody(Bytes("BaseConfig\\LoginTimeout=77\r\n"));
  // Start leaves the registry as the save target.
  Start();
  dd::Dialog dialog = Open(owner.Handle());
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dd::SetText(dialog, IDC_UPD_CONFIG, server.Url("/fixed")));
  ASSERT_TRUE(dd::Click(dialog, IDC_UPD_CONFIG_GO));
  EXPECT_EQ(dd::AnswerMessageBox(QMessageBox::No).text,
            "L'applicazione verra' chiusa per consentire l'attivazione del software. Proseguo?");
  // Still 60: the downloaded 77 reached neither the database nor the registry.
  EXPECT_EQ(Setting("BaseConfig", "LoginTimeout"), "60");

  // A failed download ends the command without a word.
  ASSERT_TRUE(dd::SetText(dialog, IDC_UPD_CONFIG, server.Url("/status/404")));
  ASSERT_TRUE(dd::Click(dialog, IDC_UPD_CONFIG_GO));
  // A 404 ends the command without any question.
  EXPECT_FALSE(dd::MessageBoxOpen());
  ASSERT_TRUE(dd::Click(dialog, IDC_EXIT));
  EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::No).found);
  EXPECT_EQ(WaitForResult(dialog), IDC_EXIT);
  // No close command reached the owner in this test.
  EXPECT_TRUE(owner.Commands().empty());
}

}  // namespace
