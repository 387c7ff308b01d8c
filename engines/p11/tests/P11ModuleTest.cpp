// VtrP11Engine.so as callers reach it: through the security library's exports, with the
// library's configuration, event relay and key objects. Signatures are checked with
// `openssl cms -verify`.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "VtrSecurityWrapper.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "testing/dialogdriver/WithoutDialog.h"
#include "testing/p11/ForwardingModuleHooks.h"
#include "testing/p11/SoftHsmTokens.h"
#include "testing/p11/VirtualReaders.h"

namespace {

namespace dd = dialogdriver;
using namespace std::chrono_literals;
using lumadex::testsupport::ForwardingModuleHooks;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::SoftHsmTokens;
using lumadex::testsupport::VirtualReaders;
using lumadex::testsupport::WriteFile;

constexpr const char* PIN = "Segreto-2468";
constexpr const char* CONTENT = "Documento firmato con la smartcard\n";
constexpr int IDOK = 1;

std::string WithoutSuffix(const std::string& file) { return file.substr(0, file.size() - 3); }

// What the application's callback saw, through the library's relay.
struct AppEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, int>> seen;  // event, slot
  std::atomic<int (*)(void)> onRemoval{nullptr};
  int logoutResult = -1;
};
AppEvents& App() {
  static AppEvents* events = new AppEvents;
  return *events;
}
int AppCallback(int event, const char*, int slot) {
  int (*logout)(void) = event == 2 ? App().onRemoval.load() : nullptr;
  int result = logout ? logout() : -1;
  std::lock_guard<std::mutex> lock(App().mutex);
  App().seen.push_back({event, slot});
  if (logout) App().logoutResult = result;
  App().changed.notify_all();
  return 0;
}

class P11ModuleTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  std::string document = dir / "documento.txt";
  std::unique_ptr<SoftHsmTokens> hsm;

  void SetUp() override {
    VirtualReaders::UsePrivateSocket();
    ASSERT_TRUE(dd::StartGui());
    library.AddPlugin(P11_ENGINE_MODULE, "VtrP11Engine.so");
    library.UnloadWhenDone();
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    WriteFile(document, CONTENT);
    hsm = std::make_unique<SoftHsmTokens>(dir / "softhsm");
    hsm->InitToken("alpha", PIN);
    const std::pair<const char*, const char*> identities[] = {{"signer", "01"}, {"qualified", "02"}, {"encrypt", "03"}};
    for (const auto& [kind, id] : identities) hsm->ImportIdentity("alpha", PIN, SharedTestPki(), kind, id);
    std::lock_guard<std::mutex> lock(App().mutex);
    App().seen.clear();
    App().onRemoval = nullptr;
  }
  void TearDown() override { dd::CloseAllDialogs(); }

  // The module configuration the installation ships, copied to the user's at the first use.
  void Ini(const std::string& lines) { WriteFile(install + "/plugins/Pkcs11Eng.ini", "[ATRList]\n" + lines); }

  void Start() {
    const std::string config = dir / "start.cfg";
    WriteFile(config, "Plugins\\Pkcs11Plugin\\enabled#1\r\n");
    ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, config.c_str()), 1);
  }

  int Sign(const std::string& out, int op) {
    return Fn<decltype(&Pkcs7CreateFile)>("Pkcs7CreateFile")(document.c_str(), out.c_str(), op, "", 0, 0, 0, 0, 1,
                                                              nullptr, 1);
  }

  bool Verifies(const std::string& der) {
    int status = -1;
    RunTool({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-CAfile",
             SharedTestPki().CertPem("ca"), "-out", dir / "verified.txt"},
            &status);
    return status == 0 && ReadFile(dir / "verified.txt") == CONTENT;
  }
};

TEST_F(P11ModuleTest, OnlyTheEntryPointLeavesTheModule) {
  int status = -1;
  std::string symbols = RunTool({"nm", "-D", "--defined-only", "--format=just-symbols", P11_ENGINE_MODULE}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(symbols, "Get_EngineData\n");
}

TEST_F(P11ModuleTest, TheLibrarySignsAndDecryptsWithAnHsmKey) {
  Ini("HSM0=" + WithoutSuffix(SoftHsmTokens::MODULE) + "\n");
  Start();
  ASSERT_EQ(Fn<decltype(&Login)>("Login")(0, "P11_ENGINE", "HSM0 alpha", PIN, nullptr), 0);
  const std::string out = dir / "firma.p7m";
  ASSERT_EQ(Sign(out, 0), 0);
  EXPECT_TRUE(Verifies(out));
  // A qualified signature with the PIN given at login asks nothing.
  ASSERT_EQ(Sign(dir / "qualificata.p7m", 3), 0);
  EXPECT_TRUE(Verifies(dir / "qualificata.p7m"));

  int status = -1;
  RunTool({"openssl", "cms", "-encrypt", "-aes256", "-binary", "-in", document, "-outform", "DER", "-out",
           dir / "busta.p7m", SharedTestPki().CertPem("encrypt")},
          &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")((dir / "busta.p7m").c_str(), (dir / "aperta.txt").c_str(),
                                                          0, nullptr),
            0);
  EXPECT_EQ(ReadFile(dir / "aperta.txt"), CONTENT);
  EXPECT_EQ(Fn<decltype(&Logout)>("Logout")(), 0);
}

// A renewal (flags 1) that fails, whatever ended it, leaves no session that the first login's
// texts would take as it is: the right PIN then logs in on either road, and the key signs. As for
// a caller without a display, nothing can be asked, and a signature before that login says so.
TEST_F(P11ModuleTest, AfterAFailedRenewalTheRightPinLogsInAndSigns) {
  Ini("HSM0=" + WithoutSuffix(SoftHsmTokens::MODULE) + "\n");
  Start();
  auto login = Fn<decltype(&Login)>("Login");
  const struct {
    const char* what;
    const char* pin;  // of the renewal; null: to be asked for
    int code;
    int flags;  // of the login with the right PIN that follows
  } cases[] = {
      {"a wrong PIN, renewed", "0000", 11103, 1},
      {"a wrong PIN, logged in", "0000", 11103, 0},
      {"no PIN, logged in", nullptr, 11118, 0},
  };
  unsetenv("LUMADEX_DIALOGS_ANSWERED");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(login(0, "P11_ENGINE", "HSM0 alpha", PIN, nullptr), 0);
    ASSERT_EQ(Sign(dir / "prima.p7m", 0), 0);
    EXPECT_EQ(login(1, nullptr, nullptr, c.pin, nullptr), c.code);
    // The signature has the PIN to ask for first, and nobody to ask: it says so.
    EXPECT_EQ(Sign(dir / "senza-pin.p7m", 0), 11118);
    EXPECT_FALSE(std::filesystem::exists(dir / "senza-pin.p7m"));
    EXPECT_EQ(login(c.flags, "P11_ENGINE", "HSM0 alpha", PIN, nullptr), 0);
    const std::string out = dir / "dopo.p7m";
    EXPECT_EQ(Sign(out, 0), 0);
    EXPECT_TRUE(Verifies(out));
    EXPECT_EQ(Fn<decltype(&Logout)>("Logout")(), 0);
  }
  setenv("LUMADEX_DIALOGS_ANSWERED", "1", 1);
}

// The token of the open session deleted: a login with the session's texts, new or renewed (naming
// nothing, as the signing service does after its login time-out), asks whether the session
// stands and logs in anew, saying that there is no token, or, when the token was made again
// (in another slot), logging in to it; the token's key then signs. Each row's token is made
// after the process's first login.
TEST_F(P11ModuleTest, ALoginOnATokenThatWasDeletedLogsInAnew) {
  Ini("HSM0=" + WithoutSuffix(SoftHsmTokens::MODULE) + "\n");
  Start();
  auto login = Fn<decltype(&Login)>("Login");
  ASSERT_EQ(login(0, "P11_ENGINE", "HSM0 alpha", PIN, nullptr), 0);
  const struct {
    const char* what;
    int flags;
    bool named;
    bool madeAgain;
    int code;
  } cases[] = {
      {"logged in, deleted", 0, true, false, 11115},
      {"renewed, deleted", 1, false, false, 11115},
      {"logged in, made again", 0, true, true, 0},
      {"renewed, made again", 1, false, true, 0},
  };
  auto make = [&] {
    hsm->InitToken("delta", PIN);
    hsm->ImportIdentity("delta", PIN, SharedTestPki(), "signer", "01");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    ASSERT_EQ(login(0, "P11_ENGINE", "HSM0 delta", PIN, nullptr), 0);
    ASSERT_EQ(dd::WithoutDialog([&] { return Sign(dir / "prima.p7m", 0); }), 0);
    hsm->DeleteToken("delta");
    if (c.madeAgain) make();
    EXPECT_EQ(dd::WithoutDialog([&] {
                return c.named ? login(c.flags, "P11_ENGINE", "HSM0 delta", PIN, nullptr)
                               : login(c.flags, nullptr, nullptr, PIN, nullptr);
              }),
              c.code);
    const std::string out = dir / "dopo.p7m";
    std::filesystem::remove(out);
    if (c.code == 0) {
      EXPECT_EQ(dd::WithoutDialog([&] { return Sign(out, 0); }), 0);
      EXPECT_TRUE(Verifies(out));
      hsm->DeleteToken("delta");
    } else {
      EXPECT_NE(dd::WithoutDialog([&] { return Sign(out, 0); }), 0);
      EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_EQ(Fn<decltype(&Logout)>("Logout")(), 0);
  }
}

// The token initialised again while the library's session uses it: the keys went. Opening an
// envelope for one of them says that the session's key is gone and ends the session, so that the
// next login opens a new one; on the empty token that one signs nothing, saying that there is no
// certificate.
TEST_F(P11ModuleTest, AKeyThatWentWithTheTokensObjectsIsToldAsGone) {
  Ini("HSM0=" + WithoutSuffix(SoftHsmTokens::MODULE) + "\n");
  Start();
  int status = -1;
  RunTool({"openssl", "cms", "-encrypt", "-aes256", "-binary", "-in", document, "-outform", "DER", "-out",
           dir / "busta.p7m", SharedTestPki().CertPem("encrypt")},
          &status);
  ASSERT_EQ(status, 0);
  auto login = Fn<decltype(&Login)>("Login");
  ASSERT_EQ(login(0, "P11_ENGINE", "HSM0 alpha", PIN, nullptr), 0);
  ASSERT_EQ(dd::WithoutDialog([&] { return Sign(dir / "prima.p7m", 0); }), 0);
  hsm->EmptyToken("alpha", PIN);
  const std::string opened = dir / "aperta.txt";
  EXPECT_EQ(dd::WithoutDialog([&] {
              return Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")((dir / "busta.p7m").c_str(), opened.c_str(), 0,
                                                                   nullptr);
            }),
            11110);
  EXPECT_FALSE(std::filesystem::exists(opened));
  EXPECT_EQ(login(0, "P11_ENGINE", "HSM0 alpha", PIN, nullptr), 0);
  const std::string out = dir / "dopo.p7m";
  EXPECT_EQ(dd::WithoutDialog([&] { return Sign(out, 0); }), 11109);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(P11ModuleTest, AQualifiedSignatureAfterATypedPinIsConfirmed) {
  Ini("HSM0=" + WithoutSuffix(SoftHsmTokens::MODULE) + "\n");
  Start();
  auto login = std::async(std::launch::async,
                          [this] { return Fn<decltype(&Login)>("Login")(0, "P11_ENGINE", "HSM0 alpha", "", nullptr); });
  dd::Dialog d = dd::WaitForDialog("SmartCard Login");
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::SetText(d, 1000, PIN));
  ASSERT_TRUE(dd::Click(d, IDOK));
  ASSERT_EQ(login.get(), 0);

  const std::string out = dir / "qualificata.p7m";
  auto signature = std::async(std::launch::async, [&] { return Sign(out, 3); });
  d = dd::WaitForDialog("SmartCard Conferma Firma qualificata");
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::SetText(d, 1000, PIN));
  ASSERT_TRUE(dd::Click(d, IDOK));
  ASSERT_EQ(signature.get(), 0);
  EXPECT_TRUE(Verifies(out));
}

// The card logs in again after a qualified signature. When it refuses that login, or the PIN is
// locked meanwhile, the signature made stands; the next one cannot log in, answers why, and the
// library's session ends with it: a session that cannot sign is not kept as a login.
TEST_F(P11ModuleTest, ASessionWhoseLoginTheCardNoLongerTakesEnds) {
  VirtualReaders readers;
  hsm->InitToken("card", PIN);
  const std::pair<const char*, const char*> identities[] = {{"signer", "01"}, {"qualified", "02"}};
  for (const auto& [kind, id] : identities) hsm->ImportIdentity("card", PIN, SharedTestPki(), kind, id);
  ForwardingModuleHooks::Configure(VirtualReaders::ReaderName(0), "card");
  ForwardingModuleHooks module;
  Ini(std::string(VirtualReaders::CARD_ATR) + "=" + WithoutSuffix(P11_FORWARDING_MODULE) + "\n");
  Start();
  readers.InsertCard(0);
  auto login = Fn<decltype(&Login)>("Login");
  auto hasLogout = [&] { return Fn<decltype(&CurrentPSEHasFunction)>("CurrentPSEHasFunction")(1); };
  const struct {
    const char* what;
    bool lock;
    int code;
  } cases[] = {
      {"the card refuses the login", false, 11116},
      {"the PIN locked", true, 11119},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(login(0, "P11_ENGINE", "0", PIN, nullptr), 0);
    if (c.lock)
      module.LockPin();
    else
      module.Fail("C_Login");
    ASSERT_EQ(dd::WithoutDialog([&] { return Sign(dir / "qualificata.p7m", 3); }), 0);
    EXPECT_TRUE(Verifies(dir / "qualificata.p7m"));
    EXPECT_EQ(hasLogout(), 1);
    EXPECT_EQ(dd::WithoutDialog([&] { return Sign(dir / "dopo.p7m", 0); }), c.code);
    EXPECT_EQ(hasLogout(), 0) << "the session that cannot sign was kept";
    module.Fail("");
  }
}

TEST_F(P11ModuleTest, CardEventsReachTheApplicationWhichLogsOut) {
  VirtualReaders readers;
  hsm->InitToken("card", PIN);
  hsm->ImportIdentity("card", PIN, SharedTestPki(), "signer", "01");
  ForwardingModuleHooks::Configure(VirtualReaders::ReaderName(0), "card");
  Ini(std::string(VirtualReaders::CARD_ATR) + "=" + WithoutSuffix(P11_FORWARDING_MODULE) + "\n");
  Start();
  Fn<decltype(&SetCallback)>("SetCallback")(&AppCallback);
  readers.InsertCard(0);
  ASSERT_EQ(Fn<decltype(&Login)>("Login")(0, "P11_ENGINE", "0", PIN, nullptr), 0);
  {
    std::unique_lock<std::mutex> lock(App().mutex);
    ASSERT_TRUE(App().changed.wait_for(lock, 20s, [] { return !App().seen.empty(); }));
    EXPECT_EQ(App().seen[0], std::make_pair(1, 0));
  }
  ASSERT_EQ(Sign(dir / "carta.p7m", 0), 0);
  EXPECT_TRUE(Verifies(dir / "carta.p7m"));

  App().onRemoval = Fn<decltype(&Logout)>("Logout");
  readers.RemoveCard(0);
  {
    std::unique_lock<std::mutex> lock(App().mutex);
    ASSERT_TRUE(App().changed.wait_for(lock, 20s, [] { return App().seen.size() >= 2; }));
    EXPECT_EQ(App().seen[1], std::make_pair(2, 0));
    EXPECT_EQ(App().logoutResult, 0);
  }
  // The session went with the card.
  EXPECT_NE(Sign(dir / "senza-carta.p7m", 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "senza-carta.p7m"));
}

}  // namespace
