// The engine exports as a caller sees them: the staged library loaded from an installation
// whose plugins folder holds test engines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VtrSecurityWrapper.h"
#include "library/core/EngineData.h"
#include "library/core/tests/engines/TestEngineJournal.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"

namespace {

using Lines = std::vector<std::string>;


// Loads the staged library, binds its exported entry points by name and drives three test engines,
// whose calls are recorded in a journal file under the test folder.
class EngineExportsTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  TestEngineJournal journal{dir / "journal"};

  // Each pointer has the exact type of its exported function, so calls through it are
  // type-checked. All of them stay null until Open binds them.
  decltype(&InitSecurityWrapperEX) initEx = nullptr;
  decltype(&Unload) unload = nullptr;
  decltype(&SetHWND) setHwnd = nullptr;
  decltype(&CurrentPlugIsEnabled) plugIsEnabled = nullptr;
  decltype(&ViewX509VDialog) viewX509V = nullptr;
  decltype(&ShowAddressBook) showAddressBook = nullptr;
  decltype(&Wipe) wipe = nullptr;

  void SetUp() override {
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    // Engines load in file-name order, so a.so, b.so and c.so make te_ab, te_wipe and te_x509v the
    // load order seen in the journal.
    Install("te_ab", "a.so");
    Install("te_wipe", "b.so");
    Install("te_x509v", "c.so");
  }

  void Install(const std::string& target, const std::string& as) { library.AddPlugin(TestEngineModule(target), as); }

  // A failed assertion only returns from this helper, so tests wrap Open and Start in
  // ASSERT_NO_FATAL_FAILURE to stop at the first missing export.
  void Open() {
    ASSERT_TRUE(library.Load());
    Bind(initEx, "InitSecurityWrapperEX");
    Bind(unload, "Unload");
    Bind(setHwnd, "SetHWND");
    Bind(plugIsEnabled, "CurrentPlugIsEnabled");
    Bind(viewX509V, "ViewX509VDialog");
    Bind(showAddressBook, "ShowAddressBook");
    Bind(wipe, "Wipe");
  }
  template <typename F>
  void Bind(F& f, const char* name) {
    f = library.Fn<F>(name);
    ASSERT_NE(f, nullptr) << name;
  }
  // Writes the configuration text to a file and starts the library with it, expecting
  // InitSecurityWrapperEX to answer 1.
  void Start(const std::string& config, HWND owner = nullptr) {
    std::string file = dir / "c.cfg";
    std::ofstream(file) << config;
    ASSERT_EQ(initEx(owner, file.c_str()), 1);
  }
};

TEST_F(EngineExportsTest, BeforeStartNoEngineAnswers) {
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(plugIsEnabled(ENGINE_CAT_ADDRESSBOOK), 0);
  EXPECT_EQ(showAddressBook(), 1);
  EXPECT_EQ(wipe("/tmp/x"), 1);
  viewX509V();
  EXPECT_EQ(journal.Take(true), Lines{});
}

TEST_F(EngineExportsTest, ExportsReachTheEnginesWithTheOwnerWindow) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Start("", Window(0x66)));
  // The window given at start reaches the engines as they load, but is not the session's owner.
  EXPECT_EQ(journal.Take(), (Lines{"te_ab LoadSaveSettings 0 services=1", "te_ab LoadSaveSettings 1 services=1",
                                   "te_ab SetHWND 66", "te_ab Init", "te_wipe LoadSaveSettings 0 services=1",
                                   "te_wipe LoadSaveSettings 1 services=1", "te_wipe SetHWND 66", "te_wipe Init",
                                   "te_x509v LoadSaveSettings 0 services=1", "te_x509v LoadSaveSettings 1 services=1",
                                   "te_x509v SetHWND 66", "te_x509v Init"}));
  // The address book opens with owner 0, although the start window was 0x66.
  EXPECT_EQ(showAddressBook(), 0);
  EXPECT_EQ(journal.Take(), Lines{"te_ab ShowAddressBook 0"});

  // SetHWND reaches every loaded engine in load order and becomes the owner passed to later calls,
  // as the 55 in the next journal shows.
  setHwnd(Window(0x55));
  EXPECT_EQ(journal.Take(), (Lines{"te_ab SetHWND 55", "te_wipe SetHWND 55", "te_x509v SetHWND 55"}));
  EXPECT_NE(plugIsEnabled(ENGINE_CAT_ADDRESSBOOK), 0);
  EXPECT_NE(plugIsEnabled(ENGINE_CAT_WIPE), 0);
  EXPECT_EQ(plugIsEnabled(ENGINE_CAT_PSE), 0);
  EXPECT_EQ(showAddressBook(), 0);
  // 37 is the test wipe engine's own answer, handed back unchanged.
  EXPECT_EQ(wipe("/tmp/documento.pdf"), 37);
  viewX509V();
  EXPECT_EQ(journal.Take(), (Lines{"te_ab ShowAddressBook 55", "te_wipe WipeFile /tmp/documento.pdf 0 0",
                                   "te_x509v ShowDialog 55"}));

  // Engines are finalized in reverse load order. Afterwards the exports answer as they did before
  // start, and a second Unload finds nothing to finalize.
  unload();
  EXPECT_EQ(journal.Take(), (Lines{"te_x509v Finalize", "te_wipe Finalize", "te_ab Finalize"}));
  EXPECT_EQ(plugIsEnabled(ENGINE_CAT_ADDRESSBOOK), 0);
  EXPECT_EQ(wipe("/tmp/x"), 1);
  unload();
  EXPECT_EQ(journal.Take(), Lines{});
}

TEST_F(EngineExportsTest, DisabledEnginesAreNotOfferedButStillHearTheOwnerWindow) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Start("Plugins\\te_ab\\enabled=0\r\nPlugins\\te_wipe\\enabled=0\r\n"));
  // Drops the start-up lines so only what follows is checked.
  journal.Take();
  EXPECT_EQ(plugIsEnabled(ENGINE_CAT_ADDRESSBOOK), 0);
  EXPECT_EQ(showAddressBook(), 1);
  EXPECT_EQ(wipe("/tmp/x"), 1);
  setHwnd(Window(0x55));
  EXPECT_EQ(journal.Take(), (Lines{"te_ab SetHWND 55", "te_wipe SetHWND 55", "te_x509v SetHWND 55"}));
  unload();
}

}  // namespace
