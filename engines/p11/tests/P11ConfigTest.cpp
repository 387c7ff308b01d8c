// The module configuration and the slot argument, without readers or modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engines/p11/P11Binding.h"
#include "engines/p11/P11Config.h"
#include "engines/p11/tests/P11TestSupport.h"

namespace p11test {
namespace {

// Each row gives a slot argument and what ParseSlotArgument must return for it. Null, empty and
// any HSM form give index -2. A leading number is read up to the first non-digit ("7abc" gives 7),
// and text without one gives 0. The HSM prefix is matched in any case and keeps one digit as its
// key. Digits right after that key, a number after a space, or a number in [Slot:n] are the module
// slot ("HSM21" gives HSM2 and slot 1). Other text after a space, a colon or Slot: is the label.
TEST(P11SlotArgument, IsReadAsTheEngineAlwaysReadIt) {
  struct Case {
    const char* text;
    int index;
    const char* hsmKey;
    unsigned long hsmSlot;
    const char* label;
  } cases[] = {
      {nullptr, -2, "", 0, ""},
      {"", -2, "", 0, ""},
      {"3", 3, "", 0, ""},
      {"-1", -1, "", 0, ""},
      {"7abc", 7, "", 0, ""},
      {"lettore", 0, "", 0, ""},
      {"HSM0", -2, "HSM0", 0, ""},
      {"HSM21", -2, "HSM2", 1, ""},
      {"hsm3 2882400018", -2, "HSM3", 2882400018UL, ""},
      {"HSM0 prova-token", -2, "HSM0", 0, "prova-token"},
      {"HSM0:prova token", -2, "HSM0", 0, "prova token"},
      {"HSM1 [Slot:prova]", -2, "HSM1", 0, "prova"},
      {"HSM1 [Slot:42]", -2, "HSM1", 42, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    SlotRequest request = ParseSlotArgument(c.text);
    EXPECT_EQ(request.index, c.index);
    EXPECT_EQ(request.hsmKey, c.hsmKey);
    EXPECT_EQ(request.hsmSlot, c.hsmSlot);
    EXPECT_EQ(request.hsmLabel, c.label);
  }
}

TEST(P11ModuleConfig, ModuleListsAndAtrKeys) {
  // Entries are split on commas with their spaces trimmed and empty ones dropped; an empty list
  // gives none, and IsNoLib ignores case.
  EXPECT_EQ(ModuleNames("a, /b/c ,,nolib"), (std::vector<std::string>{"a", "/b/c", "nolib"}));
  EXPECT_TRUE(ModuleNames("").empty());
  EXPECT_TRUE(IsNoLib("NoLib"));
  const unsigned char atr[] = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
  // The key made from the virtual card's ATR bytes must match the one the virtual readers report,
  // because the ini file is looked up by that key.
  EXPECT_EQ(AtrKey(atr, sizeof atr), VirtualReaders::CARD_ATR);
  EXPECT_EQ(HsmKey(0), "HSM0");
  EXPECT_EQ(HsmKey(9), "HSM9");
}

TEST(P11ModuleConfig, ModuleFilesAreFoundByPathOrInTheLibraryFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "lib");
  std::ofstream(dir / "lib/libprova.so") << "x";
  // The variable is process-wide, so its earlier value is kept and put back at the end for the
  // tests that follow.
  const char* saved = getenv("LD_LIBRARY_PATH");
  std::string previous = saved ? saved : "";
  setenv("LD_LIBRARY_PATH", (dir / "lib").c_str(), 1);
  // A bare name is searched in LD_LIBRARY_PATH and a path is taken as it is, with .so added in
  // both cases; a missing file or a folder gives an empty string.
  EXPECT_EQ(ModuleFileOf("libprova"), dir / "lib/libprova.so");
  EXPECT_EQ(ModuleFileOf(dir / "lib/libprova"), dir / "lib/libprova.so");
  EXPECT_EQ(ModuleFileOf("libmancante"), "");
  EXPECT_EQ(ModuleFileOf(dir / "lib"), "");
  // The file chooser starts where the system's own libraries are.
  EXPECT_TRUE(std::filesystem::exists(SystemLibraryFolder() + "/libc.so.6")) << SystemLibraryFolder();
  // A file in a searched folder is remembered by its name, any other by its path.
  EXPECT_EQ(RememberedModuleName(dir / "lib/libprova.so"), "libprova");
  EXPECT_EQ(RememberedModuleName(SystemLibraryFolder() + "/libc.so"), "libc");
  EXPECT_EQ(RememberedModuleName("/opt/vendor/pkcs11.so"), "/opt/vendor/pkcs11");
  if (saved)
    setenv("LD_LIBRARY_PATH", previous.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
}  // namespace p11test
