// The engine host with real plug-in files: the test engines of tests/engines, copied into the
// plugins folder of a temporary installation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engines/common/HexCodec.h"
#include "library/core/ConfigDb.h"
#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/RecipientList.h"
#include "library/core/tests/engines/TestEngineJournal.h"
#include "platform/MessageBox.h"
#include "platform/ModuleHook.h"
#include "testing/Files.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace {

using Lines = std::vector<std::string>;

// Turns a number into a typed pointer, so each argument shows up in the journal as a recognisable
// hex value. For example, P<int>(0x34) is logged as 34.
template <typename T = void>
T* P(uintptr_t value) {
  return reinterpret_cast<T*>(value);
}

// Gives each test an empty install folder with its own plugins folder, registry root, data folder
// and configuration database. Message boxes are collected into boxes as caption and text pairs.
class EngineHostTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string plugins = dir / "plugins";
  TestEngineJournal journal{dir / "journal"};
  std::vector<std::pair<std::string, std::string>> boxes;  // caption, text

  void SetUp() override {
    // Without a display the message box of a file that does not load is handed to the sink
    // instead of waiting for somebody to close it.
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The lambda captures this fixture, so TearDown removes the sink before the fixture is
    // destroyed.
    platform::SetHeadlessMessageSink(
        [this](const std::string& text, const std::string& caption) { boxes.emplace_back(caption, text); });
    // Keeps registry and data-file writes inside the temporary folder.
    setenv("LUMADEX_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    SetLibraryFolderForTesting(dir.path);
    std::filesystem::create_directories(plugins);
    // Each test starts from an empty configuration database unless it loads its own text.
    LoadConfig("");
  }

  void TearDown() override {
    // Unloads first, so engines left loaded by a test are finalized before the database they wrote
    // into is cleared.
    UnloadAllEngines();
    ConfigDbClear(nullptr);
    platform::SetHeadlessMessageSink(nullptr);
    SetLibraryFolderForTesting("");
  }

  void LoadConfig(const std::string& text) {
    std::string file = dir / "ConfigDb.cfg";
    // Binary mode writes the test's "\r\n" line ends byte for byte.
    std::ofstream(file, std::ios::binary) << text;
    ConfigDbClear(nullptr);
    ConfigDbSetLoadPath(nullptr, file.c_str(), 0);
    // ConfigDbLoad is expected to answer 0. As an assertion in a helper, a failure only ends this
    // helper.
    ASSERT_EQ(ConfigDbLoad(nullptr), 0);
  }

  void Install(const std::string& target, const std::string& as) {
    // copy_file with default options fails if the target exists, so each plug-in name can be
    // installed once per test.
    std::filesystem::copy_file(TestEngineModule(target), plugins + "/" + as);
  }

  int Load(HWND owner = nullptr) { return LoadAllEngines(dir.path.c_str(), owner); }

  static std::vector<std::string> LoadedNames() {
    std::vector<std::string> names;
    // A null name with category -1 matches any engine, so index i walks the whole list in load
    // order.
    for (int i = 0; i < EngineCount(); ++i) names.push_back(FindEngine(nullptr, -1, i)->name);
    return names;
  }
};

TEST_F(EngineHostTest, EnginesLoadInNameOrderAndEachIsSetUpBeforeInit) {
  Install("te_crl", "c.so");
  Install("te_pse", "a.so");
  Install("te_tss", "b.so");
  // Loading is expected to skip the folder and the text file without raising a message box.
  std::filesystem::create_directories(plugins + "/d.so");  // a folder is no plug-in
  std::ofstream(plugins + "/readme.txt") << "not a plug-in";

  EXPECT_EQ(Load(Window(0x1234)), 1);

  // File names a, b and c decide the order, not the order of installation.
  EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"PSE_ENGINE", "TSS_ENGINE", "CRL_ENGINE"}));
  Lines expected;
  for (const char* tag : {"te_pse", "te_tss", "te_crl"}) {
    std::string t = tag;
    for (const char* step : {" LoadSaveSettings 0 services=1", " LoadSaveSettings 1 services=1", " SetHWND 1234", " Init"})
      expected.push_back(t + step);
  }
  EXPECT_EQ(journal.Take(), expected);
  EXPECT_TRUE(boxes.empty());
  // The write-back puts each engine's keys into the database.
  int value = -1;
  // ConfigDbRead answers 0 and yields 1 for the enabled key, which Load's write-back put there.
  EXPECT_EQ(ConfigDbRead("Plugins\\te_tss", "enabled", nullptr, 0, &value, nullptr), 0);
  EXPECT_EQ(value, 1);
}

TEST_F(EngineHostTest, WithoutEnginesEveryDispatcherAnswersNoEngine) {
  // No plugins folder and a folder holding no plug-ins both make Load answer 0.
  std::filesystem::remove_all(plugins);
  EXPECT_EQ(Load(), 0);
  std::filesystem::create_directories(plugins);
  std::ofstream(plugins + "/readme.txt") << "not a plug-in";
  EXPECT_EQ(Load(), 0);
  EXPECT_EQ(EngineCount(), 0);

  // The status is set to -7 to show that the dispatchers leave it untouched, and recipients is
  // checked to stay empty.
  int status = -7, isSigned = 0, session = 0;
  stack_st_X509* recipients = sk_X509_new_null();
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"login", [&] { return EnginePseLogin(nullptr, nullptr, &session, nullptr, "", "", ""); }, 1},
      {"logout", [] { return EnginePseLogout(nullptr, 0); }, 1},
      {"certificates", [] { return EnginePseEnumCertificates(nullptr, 0, nullptr, nullptr); }, 1},
      {"launch", [] { return EnginePseLaunchFunction(nullptr, 0, 20, nullptr, 0); }, 1},
      {"storage", [] { return EnginePseGetStorageInfo(nullptr, 0, 0, 0, 0); }, 1},
      {"reauthenticate", [] { return EnginePseReauthenticate(nullptr, 0, "1"); }, 1},
      {"session stands", [] { return EnginePseSessionStands(nullptr, 0); }, 1},
      {"change password", [] { return EnginePseChangePassword(nullptr, 0, "a", "b", 0); }, 1},
      {"has function", [] { return PseHasFunction(nullptr, 0, 0); }, 0},
      {"crl enabled", [] { return IsCrlEngineEnabled(nullptr); }, 0},
      {"crl status", [&] { return EngineCrlGetStatus(nullptr, &status); }, 1},
      {"crl check",
       [] { return EngineCrlCheck(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       1},
      {"tss status", [&] { return EngineTssGetStatus(nullptr, &status); }, 1},
      {"time stamp", [] { return EngineTssTimeStamp(nullptr, 0, 0, "x", 1, nullptr, nullptr, nullptr, 0); }, 1},
      {"x509v dialog", [] { return EngineX509VShowDialog("X509V_ENGINE", nullptr); }, 1},
      {"x509v verify", [] { return EngineX509VVerify(nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr); }, 1},
      {"wipe", [] { return EngineWipeFile(nullptr, 0, 0, "/x", 0, 0); }, 1},
      {"address book", [] { return EngineAbShowAddressBook(nullptr, 0, 0, nullptr); }, 1},
      {"select recipients", [&] { return EngineAbSelectRecipients(nullptr, 0, 0, nullptr, recipients); }, 1},
      {"find recipients", [&] { return EngineAbFindRecipients(nullptr, 0, 0, "a", recipients); }, 1},
      {"cert request", [] { return EngineCertRequest(nullptr, nullptr, 0, 0, 0, 0, 0, nullptr); }, 1},
      {"xml status", [&] { return EngineXmlGetStatus(nullptr, &status); }, 1},
      {"is xml", [&] { return EngineXmlIsXml(nullptr, "<a/>", 4, &isSigned); }, 0},
      {"pdf status", [&] { return EnginePdfGetStatus(nullptr, &status); }, 1},
      {"is pdf", [&] { return EnginePdfIsPdf(nullptr, "%PDF", 4, &isSigned); }, 0},
      {"pdf context", [] { return EnginePdfContext(nullptr, nullptr, 0); }, 1},
      {"pdf sign", [] { return EnginePdfSign(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); }, 1},
      {"tss reserved", [] { return EngineTssReserved(nullptr, 0, 0, 0, 0, 0, 0, 0, 0); }, 1},
      {"category enabled", [] { return IsEngineCategoryEnabled(ENGINE_CAT_PSE); }, 0},
  };
  // Operations answer 1 without an engine, while yes-or-no queries such as PseHasFunction and
  // IsPdf answer 0.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(status, -7);
  EXPECT_EQ(sk_X509_num(recipients), 0);
  EXPECT_EQ(EnginePseRsaMethod(nullptr), nullptr);
  char* names[ENGINE_LIST_MAX_NAMES];
  // Starts as "old" to show that the call clears it to an empty string.
  char descriptions[ENGINE_LIST_DESCRIPTIONS_SIZE] = "old";
  EXPECT_EQ(ListEnabledEngines(ENGINE_CAT_PSE, names, descriptions), 0);
  EXPECT_STREQ(descriptions, "");
  EXPECT_EQ(UnloadAllEngines(), 1);  // there never was a list
  sk_X509_free(recipients);
}

TEST_F(EngineHostTest, FilesThatAreNoEnginesAreLeftOutAndTheScanGoesOn) {
  // Only this file, which is not a shared object, raises a box, with the file path as caption.
  // te_no_export leaves no journal line at all.
  std::ofstream(plugins + "/a.so") << "not a shared object";
  Install("te_no_export", "b.so");
  Install("te_null_data", "c.so");
  Install("te_init_fails", "d.so");
  Install("te_pse", "e.so");

  EXPECT_EQ(Load(), 1);

  EXPECT_EQ(LoadedNames(), std::vector<std::string>{"PSE_ENGINE"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, plugins + "/a.so");
  EXPECT_FALSE(boxes[0].second.empty());
  // te_null_data is dropped right after Get_EngineData, and te_init_fails after its Init.
  EXPECT_EQ(journal.Take(true), (Lines{"te_null_data Get_EngineData", "te_init_fails Get_EngineData",
                                       "te_init_fails LoadSaveSettings 0 services=1",
                                       "te_init_fails LoadSaveSettings 1 services=1", "te_init_fails Init",
                                       "te_pse Get_EngineData", "te_pse LoadSaveSettings 0 services=1",
                                       "te_pse LoadSaveSettings 1 services=1", "te_pse Init"}));
  // The engine that failed its start is owed no Finalize.
  EXPECT_EQ(UnloadAllEngines(), 0);
  EXPECT_EQ(journal.Take(), Lines{"te_pse Finalize"});
}

TEST_F(EngineHostTest, DescriptorsWithoutANameOrOfAnUnknownCategoryAreSkippedWithALogLine) {
  const std::string log = dir / "host.log";
  // Logging goes to a file in the test folder so the skip messages can be searched for.
  SetLogOptions(log.c_str(), 1, "HOST", 1024000, 0);
  Install("te_null_name", "a.so");
  Install("te_bad_category", "b.so");
  Install("te_pse", "c.so");
  EXPECT_EQ(Load(), 1);
  EXPECT_EQ(LoadedNames(), std::vector<std::string>{"PSE_ENGINE"});
  // Skipped before anything of theirs runs.
  EXPECT_EQ(journal.Take(true), (Lines{"te_null_name Get_EngineData", "te_bad_category Get_EngineData",
                                       "te_pse Get_EngineData", "te_pse LoadSaveSettings 0 services=1",
                                       "te_pse LoadSaveSettings 1 services=1", "te_pse Init"}));
  const std::string text = lumadex::testsupport::ReadFile(log);
  EXPECT_NE(text.find(plugins + "/a.so ignorato: descrittore senza nome"), std::string::npos) << text;
  EXPECT_NE(text.find(plugins + "/b.so ignorato: categoria sconosciuta"), std::string::npos) << text;
  // Turns file logging off again so later tests do not write to a folder that is gone.
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

TEST_F(EngineHostTest, PlugInsOtherUsersCouldHaveWrittenAreNotLoaded) {
  const std::string log = dir / "host.log";
  SetLogOptions(log.c_str(), 1, "HOST", 1024000, 0);
  Install("te_pse", "a.so");
  Install("te_crl", "b.so");
  // A file writable by everyone is refused, while a.so in the same folder still loads.
  chmod((plugins + "/b.so").c_str(), 0666);
  EXPECT_EQ(Load(), 1);
  EXPECT_EQ(LoadedNames(), std::vector<std::string>{"PSE_ENGINE"});
  UnloadAllEngines();

  // Group write by the user's own private group lets nobody else in.
  chmod((plugins + "/b.so").c_str(), 0775);
  chmod(plugins.c_str(), 0770);
  EXPECT_EQ(Load(), 1);
  EXPECT_EQ(EngineCount(), 2);
  UnloadAllEngines();

  // A folder anyone may write into taints every file in it.
  chmod((plugins + "/b.so").c_str(), 0755);
  // Here the folder is open to all users, so a.so, whose own mode is unchanged, is refused as
  // well. The log names the folder instead of the file.
  chmod(plugins.c_str(), 0777);
  EXPECT_EQ(Load(), 1);
  EXPECT_EQ(EngineCount(), 0);
  journal.Take(true);
  const std::string text = lumadex::testsupport::ReadFile(log);
  EXPECT_NE(text.find("b.so rifiutato: " + plugins + "/b.so scrivibile da altri utenti"), std::string::npos) << text;
  EXPECT_NE(text.find("a.so rifiutato: " + plugins + " scrivibile da altri utenti"), std::string::npos) << text;
  chmod(plugins.c_str(), 0700);
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

// A plug-in that takes a checked file's name before it is opened is checked as it was opened:
// one that other users could have written is refused like any other, and nothing of it runs.
TEST_F(EngineHostTest, APlugInPutInPlaceOfACheckedOneIsCheckedAsOpened) {
  const std::string log = dir / "host.log";
  SetLogOptions(log.c_str(), 1, "HOST", 1024000, 0);
  Install("te_pse", "a.so");
  Install("te_crl", "a.so.altro");
  chmod((plugins + "/a.so.altro").c_str(), 0666);
  // The hook runs the rename when the host reaches the opening of a.so, after the first file under
  // that name was already looked at. The zero count and empty journal expect the replacement to be
  // refused without running.
  lumadex::testsupport::WriterHook hook(LumadexSetModuleHook);
  hook.At(LUMADEX_MODULE_OPENS, plugins + "/a.so",
          [&] { std::filesystem::rename(plugins + "/a.so.altro", plugins + "/a.so"); });
  EXPECT_EQ(Load(), 1);
  EXPECT_EQ(EngineCount(), 0);
  EXPECT_EQ(journal.Take(true), Lines{});
  const std::string text = lumadex::testsupport::ReadFile(log);
  EXPECT_NE(text.find("a.so rifiutato: " + plugins + "/a.so scrivibile da altri utenti"), std::string::npos) << text;
  SetLogOptions(nullptr, 0, nullptr, 1024000, 0);
}

// An engine that needs a library of its own beside it finds it there, through its run path.
TEST_F(EngineHostTest, AnEngineFindsTheLibraryBesideIt) {
  Install("te_helped", "a.so");
  // HELPER_LIBRARY is copied under the name the engine links against, into the same folder as the
  // engine.
  std::filesystem::copy_file(HELPER_LIBRARY, plugins + "/libhelper.so.1");
  EXPECT_EQ(Load(), 1);
  EXPECT_EQ(LoadedNames(), std::vector<std::string>{"HELPED_ENGINE"});
  EXPECT_EQ(boxes, (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(journal.Take(true), (Lines{"te_helped Get_EngineData", "te_helped LoadSaveSettings 0 services=1",
                                       "te_helped LoadSaveSettings 1 services=1", "te_helped Init helper=42"}));
}

TEST_F(EngineHostTest, TwoEnginesOfOneNameBothLoadAndLookupsByNameFindTheFirst) {
  Install("te_pse", "a.so");
  Install("te_pse_dup", "b.so");
  ASSERT_EQ(Load(), 1);
  ASSERT_EQ(EngineCount(), 2);
  // Index 0 with any name and category is the engine from a.so, the first loaded.
  EngineData* first = FindEngine(nullptr, -1, 0);
  EXPECT_EQ(FindEngine("PSE_ENGINE", ENGINE_CAT_PSE, 0), first);
  EXPECT_EQ(FindEngine("PSE_ENGINE", -1, 0), first);
  // Indexes count only engines of the category, so index 1 is the duplicate and index 2 runs past
  // both.
  EXPECT_EQ(FindEngine(nullptr, ENGINE_CAT_PSE, 1), FindEngine(nullptr, -1, 1));
  EXPECT_EQ(FindEngine(nullptr, ENGINE_CAT_PSE, 2), nullptr);
  journal.Take();
  // A lookup by name reaches te_pse from a.so, not the duplicate.
  EXPECT_EQ(EnginePseLogout("PSE_ENGINE", 4), 37);
  EXPECT_EQ(journal.Take(), Lines{"te_pse CloseSession 4"});

  // Adding by hand refuses a name already loaded.
  std::string again = dir / "again.so";
  std::filesystem::copy_file(TestEngineModule("te_pse_other"), again);
  EXPECT_EQ(AddEngine("PSE_ENGINE", again.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(journal.Take(true), Lines{});  // not even loaded
  std::string duplicate = dir / "duplicate.so";
  std::filesystem::copy_file(TestEngineModule("te_pse_dup"), duplicate);
  char name[ENGINE_NAME_SIZE] = "";
  // With no name given, the name is read from the file. The journal shows only the two settings
  // calls, without SetHWND or Init. The final count of 3 shows this copy was not added.
  EXPECT_EQ(AddEngine(nullptr, duplicate.c_str(), name, nullptr), 1);
  EXPECT_STREQ(name, "PSE_ENGINE");
  EXPECT_EQ(journal.Take(), (Lines{"te_pse_dup LoadSaveSettings 0 services=1", "te_pse_dup LoadSaveSettings 1 services=1"}));
  // A name with no file is expected to answer 1.
  EXPECT_EQ(AddEngine("NEW_ENGINE", nullptr, nullptr, nullptr), 1);
  // 0 with the name filled in marks the one file that is added, taking the count from two to
  // three.
  EXPECT_EQ(AddEngine(nullptr, again.c_str(), name, nullptr), 0);
  EXPECT_STREQ(name, "OTHER_PSE");
  EXPECT_EQ(EngineCount(), 3);
}

TEST_F(EngineHostTest, DisabledEngineIsInvisibleToLookupsButStillHearsTheOwnerWindow) {
  // The key follows the engine's tag, not its file name.
  LoadConfig("Plugins\\te_pse\\enabled=0\r\n");
  Install("te_pse", "a.so");
  Install("te_pse_other", "b.so");
  Install("te_no_settings", "c.so");
  ASSERT_EQ(Load(), 1);
  ASSERT_EQ(EngineCount(), 3);

  // Lookups by name and category skip the disabled engine, while category -1 still finds it.
  EXPECT_EQ(FindEngine("PSE_ENGINE", ENGINE_CAT_PSE, 0), nullptr);
  EXPECT_NE(FindEngine("PSE_ENGINE", -1, 0), nullptr);
  // Disabled engines are also left out of the category index, so index 0 is OTHER_PSE and index 1
  // finds nothing.
  EXPECT_STREQ(FindEngine(nullptr, ENGINE_CAT_PSE, 0)->name, "OTHER_PSE");
  EXPECT_EQ(FindEngine(nullptr, ENGINE_CAT_PSE, 1), nullptr);
  EXPECT_EQ(IsEngineCategoryEnabled(ENGINE_CAT_PSE), 1);
  EXPECT_EQ(IsEngineCategoryEnabled(ENGINE_CAT_CRL), 0);
  journal.Take();
  // Asked by name, the disabled engine answers 1. With no name, the call goes to OTHER_PSE, the
  // only enabled PSE engine.
  EXPECT_EQ(EnginePseLogout("PSE_ENGINE", 1), 1);
  EXPECT_EQ(EnginePseLogout(nullptr, 1), 37);
  EXPECT_EQ(journal.Take(), Lines{"te_pse_other CloseSession 1"});

  char* names[ENGINE_LIST_MAX_NAMES] = {};
  char descriptions[ENGINE_LIST_DESCRIPTIONS_SIZE];
  ASSERT_EQ(ListEnabledEngines(ENGINE_CAT_PSE, names, descriptions), 1);
  EXPECT_STREQ(names[0], "OTHER_PSE");
  // Each description is followed by a ';'. The caller frees every returned name with free.
  EXPECT_STREQ(descriptions, "Motore di prova te_pse_other;");
  free(names[0]);

  BroadcastEngineHWND(Window(0x99));
  // The broadcast reaches every loaded engine in load order, disabled ones included.
  EXPECT_EQ(journal.Take(), (Lines{"te_pse SetHWND 99", "te_pse_other SetHWND 99", "te_no_settings SetHWND 99"}));
  EXPECT_EQ(SetEngineHWND("PSE_ENGINE", Window(0x77)), 0);
  // An unknown name answers 1 and reaches no engine.
  EXPECT_EQ(SetEngineHWND("NO_SUCH_ENGINE", Window(0x77)), 1);
  EXPECT_EQ(journal.Take(), Lines{"te_pse SetHWND 77"});

  // After the configuration dialog: enabled engines with a settings entry reload.
  ReloadEngineSettings();
  // te_pse is disabled and te_no_settings has no settings entry, so only te_pse_other reloads, and
  // only its reading pass (0) runs.
  EXPECT_EQ(journal.Take(), Lines{"te_pse_other LoadSaveSettings 0 services=1"});
}

TEST_F(EngineHostTest, UnloadFinalisesInReverseOrderAndOnlyOnce) {
  Install("te_pse", "a.so");
  Install("te_tss", "b.so");
  Install("te_crl", "c.so");
  ASSERT_EQ(Load(), 1);
  journal.Take();

  EXPECT_EQ(RemoveEngine("TSS_ENGINE"), 0);
  // Removing the same name twice answers 1 the second time without finalizing again.
  EXPECT_EQ(RemoveEngine("TSS_ENGINE"), 1);
  EXPECT_EQ(journal.Take(), Lines{"te_tss Finalize"});
  EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"PSE_ENGINE", "CRL_ENGINE"}));

  EXPECT_EQ(UnloadAllEngines(), 0);
  // The remaining engines are finalized in reverse load order: crl, loaded from c.so, before pse
  // from a.so.
  EXPECT_EQ(journal.Take(), (Lines{"te_crl Finalize", "te_pse Finalize"}));
  EXPECT_EQ(EngineCount(), 0);
  EXPECT_EQ(FindEngine(nullptr, -1, 0), nullptr);
  EXPECT_EQ(EnginePseLogout(nullptr, 1), 1);
  // With an empty list, unloading answers 1 and calls nothing.
  EXPECT_EQ(UnloadAllEngines(), 1);
  EXPECT_EQ(journal.Take(), Lines{});
}

TEST_F(EngineHostTest, DispatchersCallTheirEntryWithTheirArguments) {
  const char* targets[] = {"te_pse", "te_crl", "te_tss", "te_x509v", "te_wipe", "te_ab", "te_certreq", "te_xml", "te_pdf"};
  // Files 0.so to 8.so make the load order follow this array.
  for (size_t i = 0; i < std::size(targets); ++i) Install(targets[i], std::to_string(i) + ".so");
  ASSERT_EQ(Load(), 1);
  ASSERT_EQ(EngineCount(), 9);
  journal.Take();

  int session = 0, isSigned = 0;
  char sessionText[32];
  // The engine logs pointers in bare lower-case hex, so the address of session is printed the same
  // way to match the OpenSession line.
  snprintf(sessionText, sizeof sessionText, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&session)));
  // A made-up callback address, logged as c0 and never called by the test.
  auto callback = reinterpret_cast<PseNotifyCallback>(0xC0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
    Lines lines;
  } cases[] = {
      {"login", [&] { return EnginePseLogin(Window(0xA1), nullptr, &session, callback, "1234", "slot", "CN=x"); }, 37,
       {"te_pse SetHWND a1", std::string("te_pse OpenSession ") + sessionText + " c0 1234 slot CN=x"}},
      {"logout", [] { return EnginePseLogout(nullptr, 4); }, 37, {"te_pse CloseSession 4"}},
      {"certificates", [] { return EnginePseEnumCertificates(nullptr, 4, P<stack_st_X509*>(0x21), P<stack_st_X509*>(0x22)); },
       37, {"te_pse GetCertList 4 count=1 21 22"}},
      {"launch", [] { return EnginePseLaunchFunction(nullptr, 4, 29, Window(0xA1), 0); }, 37,
       {"te_pse LaunchFunction 4 29 a1 0"}},
      {"storage", [] { return EnginePseGetStorageInfo(nullptr, 4, 5, 6, 7); }, 37, {"te_pse GetStorageInfo 4 5 6 7"}},
      {"reauthenticate", [] { return EnginePseReauthenticate(nullptr, 4, "0000"); }, 37, {"te_pse Login 4 0 0000"}},
      // An engine without the entry cannot tell: its sessions stand.
      {"session stands", [] { return EnginePseSessionStands(nullptr, 4); }, 0, {}},
      {"change password", [] { return EnginePseChangePassword(nullptr, 4, "old", "new", 2); }, 37,
       {"te_pse ChangePwd 4 2 old new"}},
      {"offered function", [] { return PseHasFunction(nullptr, 4, 0); }, 1, {"te_pse GetOperationName 4 0"}},
      {"missing function", [] { return PseHasFunction(nullptr, 4, 3); }, 0, {"te_pse GetOperationName 4 3"}},
      {"crl enabled", [] { return IsCrlEngineEnabled(nullptr); }, 1, {}},
      {"crl check",
       [] {
         // Each pointer value reaches the CRL engine in order, as the numbers 31 to 39 in its
         // journal line show.
         return EngineCrlCheck(nullptr, 0, 0, P<x509_st>(0x31), P<x509_st>(0x32), P<stack_st_X509*>(0x33), P<int>(0x34),
                               P<int>(0x35), P<EngineTime>(0x36), P<EngineTime>(0x37), P<EngineTime>(0x38), P<char*>(0x39));
       },
       37, {"te_crl Check 0 0 31 32 33 34 35 36 37 38 39"}},
      {"time stamp",
       [] {
         return EngineTssTimeStamp(nullptr, 0, 0, "dati", 4, P<stack_st_X509*>(0x41), P<pkcs7_st*>(0x42), P<char*>(0x43), 99);
       },
       37, {"te_tss TimeStamp 0 0 dati 4 41 42 43"}},
      {"tss reserved", [] { return EngineTssReserved(nullptr, 1, 2, 3, 4, 5, 6, 7, 8); }, 37,
       {"te_tss Reserved 1 2 3 4 5 6 7 8"}},
      {"tss reserved", [] { return EngineTssReserved(nullptr, 1, 2, 3, 4, 5, 6, 7, 8); }, 37,
       {"te_tss Reserved 1 2 3 4 5 6 7 8"}},
      {"x509v dialog", [] { return EngineX509VShowDialog("X509V_ENGINE", Window(0xA1)); }, 0, {"te_x509v ShowDialog a1"}},
      {"x509v verify",
       [] {
         // The x509v journal line starts with two zero values that the caller does not pass,
         // followed by the caller's arguments in order.
         return EngineX509VVerify(P<x509_st>(0x51), 1700000000, P<int>(0x52), P<stack_st_X509*>(0x53), P<void*>(0x54), -1,
                                  P<int>(0x55), P<char*>(0x56));
       },
       37, {"te_x509v Verify 0 0 51 1700000000 52 53 54 -1 55 56"}},
      {"wipe", [] { return EngineWipeFile(nullptr, 8, 9, "/tmp/x", 0, 0); }, 37, {"te_wipe WipeFile /tmp/x 0 0"}},
      {"wipe by another name", [] { return EngineWipeFile("OTHER", 0, 0, "/tmp/x", 0, 0); }, 1, {}},
      {"address book", [] { return EngineAbShowAddressBook(nullptr, 8, 9, Window(0xA1)); }, 0, {"te_ab ShowAddressBook a1"}},
      {"cert request", [] { return EngineCertRequest(nullptr, Window(0xA1), 1, 2, 3, 4, 5, P<char*>(0x61)); }, 37,
       {"te_certreq Request a1 1 2 3 4 5 61"}},
      {"is xml", [&] { return EngineXmlIsXml(nullptr, "<a/>", 4, &isSigned); }, 37, {"te_xml IsXml <a/> 4"}},
      {"is pdf", [&] { return EnginePdfIsPdf(nullptr, "%PDF", 4, &isSigned); }, 37, {"te_pdf IsPdf %PDF 4"}},
      {"pdf context", [] { return EnginePdfContext(nullptr, P<void*>(0x71), 1); }, 37, {"te_pdf Context 71 1"}},
      {"pdf sign", [] { return EnginePdfSign(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14); }, 37,
       {"te_pdf Sign 1 2 3 4 5 6 7 8 9 a b c d e"}},
  };
  for (const Case& c : cases) {
    // Each case starts from the same remembered key choice.
    RememberedKeyChoice() = 3;
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(journal.Take(), c.lines) << c.what;
  }
  // The login case's engine wrote 5 through the session pointer.
  EXPECT_EQ(session, 5);

  // Login and logout forget the key the user picked, whether or not an engine is found.
  for (auto call : std::vector<std::function<int()>>{
           [] { return EnginePseLogout(nullptr, 1); },
           [&] { return EnginePseLogin(nullptr, "NO_SUCH_ENGINE", &session, nullptr, "", "", ""); }}) {
    RememberedKeyChoice() = 3;
    call();
    EXPECT_EQ(RememberedKeyChoice(), -1);
  }

  // The status words travel through the out-argument; the dispatcher itself answers 0.
  struct Status {
    int (*call)(const char*, int*);
    int expected;
  } statuses[] = {{EngineCrlGetStatus, 2}, {EngineTssGetStatus, 3}, {EngineXmlGetStatus, 8}, {EnginePdfGetStatus, 9}};
  for (const Status& s : statuses) {
    int status = -1;
    EXPECT_EQ(s.call(nullptr, &status), 0);
    EXPECT_EQ(status, s.expected);
  }
}

// Certificates for the recipient lists, in hexadecimal as the address book writes them.
class RecipientListTest : public EngineHostTest {
 protected:
  // i2d_X509 allocates the buffer when given a null pointer. Its n bytes are copied into the
  // string and the buffer is freed.
  static std::string Der(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string bytes(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    return bytes;
  }
  // One extra byte is reserved for the terminator BinToHex may write, then dropped. For example, 3
  // bytes give a 7-byte buffer and a 6-character result.
  static std::string Hex(const std::string& der) {
    std::string hex(der.size() * 2 + 1, '\0');
    BinToHex(hex.data(), reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    hex.pop_back();
    return hex;
  }
  static std::string PkiDer(const char* kind) {
    std::ifstream in(lumadex::testsupport::SharedTestPki().CertDer(kind), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A certificate grown past the given size by a long comment extension.
  static std::string GrownDer(size_t comment) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Grande"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_set_pubkey(cert, key);
    // The comment's length in 'A's drives the DER size past the limits checked by the test, for
    // example 20000 or 70000.
    std::string text(comment, 'A');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, text.c_str());
    X509_add_ext(cert, ext, -1);
    // X509_add_ext keeps its own copy of the extension, so the local one is freed here.
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
    std::string der = Der(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
  }
  // Re-encodes each decoded certificate, so results compare as DER bytes against the inputs.
  static std::vector<std::string> Decoded(stack_st_X509* certs) {
    std::vector<std::string> ders;
    for (int i = 0; i < sk_X509_num(certs); ++i) ders.push_back(Der(sk_X509_value(certs, i)));
    return ders;
  }
};

TEST_F(RecipientListTest, OnlyPiecesThatAreCertificatesAreTakenInListOrder) {
  std::string signer = PkiDer("signer"), encrypt = PkiDer("encrypt");
  std::string large = GrownDer(20000), huge = GrownDer(70000);
  // large must exceed 10000 bytes yet stay under RECIPIENT_CERT_MAX_BYTES, while huge must exceed
  // that bound.
  ASSERT_GT(large.size(), 10000u);
  ASSERT_LT(large.size(), static_cast<size_t>(RECIPIENT_CERT_MAX_BYTES));
  ASSERT_GT(huge.size(), static_cast<size_t>(RECIPIENT_CERT_MAX_BYTES));
  std::string lower = Hex(encrypt);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> expected;
  } cases[] = {
      {"two", Hex(signer) + ";" + Hex(encrypt) + ";", {signer, encrypt}},
      {"empty and junk pieces", ";" + Hex(encrypt) + ";;ABCDEF;zz;" + Hex(signer), {encrypt, signer}},
      {"lower case", lower + ";", {encrypt}},
      {"text after the digits", Hex(signer) + "xyz;", {signer}},
      {"longer than the old buffer", Hex(large) + ";" + Hex(signer) + ";", {large, signer}},
      {"beyond the bound", Hex(huge) + ";" + Hex(encrypt) + ";", {encrypt}},
      {"only separators", ";;;", {}},
  };
  for (const Case& c : cases) {
    stack_st_X509* certs = sk_X509_new_null();
    // The length includes the closing zero.
    DecodeRecipientList(c.list.c_str(), static_cast<int>(c.list.size() + 1), certs);
    EXPECT_EQ(Decoded(certs), c.expected) << c.what;
    sk_X509_pop_free(certs, X509_free);
  }
  // The engine's length bounds the reading, closing zero or not.
  std::string two = Hex(signer) + ";" + Hex(encrypt) + ";";
  stack_st_X509* certs = sk_X509_new_null();
  // The length covers only the first certificate's digits plus one byte, so reading stops before
  // the second certificate.
  DecodeRecipientList(two.c_str(), static_cast<int>(Hex(signer).size() + 1), certs);
  EXPECT_EQ(Decoded(certs), std::vector<std::string>{signer});
  sk_X509_pop_free(certs, X509_free);
}

TEST_F(RecipientListTest, AddressBookListsReachTheCallersStack) {
  Install("te_ab", "a.so");
  ASSERT_EQ(Load(), 1);
  journal.Take();
  std::string signer = PkiDer("signer"), encrypt = PkiDer("encrypt");
  std::string list = dir / "recipients";
  // Between the two certificates sit an empty piece and the piece 0102, which is not a
  // certificate. Both are expected to be left out.
  std::ofstream(list) << Hex(signer) + ";;0102;" + Hex(encrypt) + ";";
  // Tells the test engine which file holds the list it returns.
  setenv("LUMADEX_TEST_ENGINE_RECIPIENTS", list.c_str(), 1);

  stack_st_X509* chosen = sk_X509_new_null();
  EXPECT_EQ(EngineAbSelectRecipients(nullptr, 0, 0, Window(0xA1), chosen), 0);
  EXPECT_EQ(Decoded(chosen), (std::vector<std::string>{signer, encrypt}));
  stack_st_X509* found = sk_X509_new_null();
  EXPECT_EQ(EngineAbFindRecipients(nullptr, 0, 0, "Rossi;Bianchi", found), 0);
  EXPECT_EQ(Decoded(found), (std::vector<std::string>{signer, encrypt}));
  EXPECT_EQ(journal.Take(), (Lines{"te_ab SelectRecipients a1", "te_ab FindRecipients Rossi;Bianchi"}));

  // Cancelled: the engine's answer, and nothing added.
  unsetenv("LUMADEX_TEST_ENGINE_RECIPIENTS");
  // With the file gone, the engine answers 1, and chosen keeps its two earlier certificates.
  EXPECT_EQ(EngineAbSelectRecipients(nullptr, 0, 0, Window(0xA1), chosen), 1);
  EXPECT_EQ(sk_X509_num(chosen), 2);
  // The caller owns both stacks and the certificates added to them.
  sk_X509_pop_free(chosen, X509_free);
  sk_X509_pop_free(found, X509_free);
}

}  // namespace
