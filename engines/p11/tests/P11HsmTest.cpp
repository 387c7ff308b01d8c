// The HSM road: slots of the module named HSM0 in Pkcs11Eng.ini, SoftHSM2 as the HSM. Logins
// with a given or typed PIN, the certificates offered, and what the table hands out.
#include <gmock/gmock.h>

#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "engines/common/TokenFailure.h"
#include "engines/p11/P11Codes.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/tests/P11TestSupport.h"
#include "platform/DialogControls.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace p11test {
namespace {

namespace dd = dialogdriver;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

std::string Subject(const std::string& kind) { return PkiSubject(kind); }

class P11HsmTest : public P11EngineTest {
 protected:
  void SetUp() override {
    P11EngineTest::SetUp();
    if (HasFatalFailure()) return;
    MakeCardToken("alpha");
    hsm->InitToken("beta", "5678");
    hsm->ImportIdentity("beta", "5678", Pki(), "signer", "01");
    WriteIni("HSM0=" + ModuleName(SoftHsmTokens::MODULE) + "\n");
  }
  // After a posted click: every event before this call has been handled.
  static void Settle() { dd::OnGui([] {}); }
  static bool Visible(const dd::Dialog& d) {
    bool visible = false;
    dd::OnGui([&] { visible = d && d->isVisible(); });
    return visible;
  }
};

TEST_F(P11HsmTest, HsmSlotsAreFoundByTokenLabelOrSlotNumber) {
  int alpha = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &alpha), 0);
  EXPECT_THAT(CertSubjects(alpha), UnorderedElementsAre(Subject("signer"), Subject("qualified"), Subject("encrypt")));
  EXPECT_THAT(CertSubjects(alpha, true), ElementsAre(Subject("ca")));

  int beta = -1;
  const std::string bySlot = "HSM0" + std::to_string(hsm->SlotOf("beta"));
  ASSERT_EQ(Open("5678", bySlot.c_str(), &beta), 0);
  EXPECT_NE(beta, alpha);
  EXPECT_THAT(CertSubjects(beta), ElementsAre(Subject("signer")));
  EXPECT_TRUE(LogContains("Found key for cert DN:" + Subject("signer")));

  int none = -1;
  EXPECT_EQ(Open(PIN, "HSM0 gamma", &none), P11_NO_TOKEN);
  EXPECT_EQ(Open(PIN, "HSM1 alpha", &none), P11_NO_TOKEN);
  EXPECT_EQ(pse->CloseSession(alpha), 0);
  EXPECT_EQ(pse->CloseSession(alpha), 1);
  EXPECT_EQ(pse->CloseSession(beta), 0);
}

TEST_F(P11HsmTest, WithoutReadersOrHsmEntriesThereIsNoToken) {
  WriteIni("");
  int session = -1;
  EXPECT_EQ(Open(PIN, nullptr, &session), P11_NO_TOKEN);
  EXPECT_EQ(Open(PIN, "0", &session), P11_NO_TOKEN);
}

TEST_F(P11HsmTest, HsmModulesThatCannotServeAreLeftOut) {
  namespace fs = std::filesystem;
  // A vendor's module that needs a library beside it, in a folder its group can change: loaded
  // through the file checked, it does not find that library, and the log says why.
  const std::string vendor = dir / "fornitore";
  ASSERT_TRUE(fs::create_directory(vendor));
  ASSERT_EQ(chmod(vendor.c_str(), 0775), 0);
  fs::copy_file(HELPED_MODULE, vendor + "/helped.so");
  fs::copy_file(HELPER_LIBRARY, vendor + "/libhelper.so.1");
  // Below a folder open to all, a module others can write, and (when the test runs as root and can
  // give them away) another user's module in a folder of theirs put there beforehand: refused, and
  // nothing of them runs.
  const std::string open = dir / "aperta";
  ASSERT_TRUE(fs::create_directories(open + "/mods"));
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  fs::copy_file(P11_MODULE_WITHOUT_LIST, open + "/scrivibile.so");
  ASSERT_EQ(chmod((open + "/scrivibile.so").c_str(), 0666), 0);
  fs::copy_file(P11_MODULE_WITHOUT_LIST, open + "/mods/libmod.so");
  // A vendor's folder of another user in a sticky folder: the log names that folder and its owner.
  const std::string shared = dir / "comune", theirs = shared + "/altrui";
  ASSERT_TRUE(fs::create_directories(theirs));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  fs::copy_file(HELPED_MODULE, theirs + "/helped.so");
  fs::copy_file(HELPER_LIBRARY, theirs + "/libhelper.so.1");
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    constexpr uid_t NOBODY = 65534;
    for (const std::string& path : {open + "/mods", open + "/mods/libmod.so", theirs})
      ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0) << path;
  }
  const std::string mark = dir / "eseguiti";
  ASSERT_TRUE(fs::create_directory(mark));
  setenv("LUMADEX_TEST_MODULE_RAN", mark.c_str(), 1);
  WriteIni("HSM0=/nonexistent/libnothing\nHSM1=" + ModuleName(P11_MODULE_WITHOUT_LIST) + "\nHSM2=" +
           ModuleName(SoftHsmTokens::MODULE) + "\nHSM3=" + vendor + "/helped\nHSM4=" + open +
           "/scrivibile\nHSM5=" + open + "/mods/libmod\nHSM6=" + theirs + "/helped\n");
  int session = -1;
  EXPECT_EQ(Open(PIN, "HSM0 alpha", &session), P11_NO_TOKEN);
  // Its module did not load.
  EXPECT_EQ(Open(PIN, "HSM1 alpha", &session), P11_SESSION_FAILED);
  EXPECT_EQ(Open(PIN, "HSM2 alpha", &session), 0);
  EXPECT_EQ(Open(PIN, "HSM3 alpha", &session), P11_SESSION_FAILED);
  EXPECT_EQ(Open(PIN, "HSM4 alpha", &session), P11_SESSION_FAILED);
  EXPECT_EQ(Open(PIN, "HSM5 alpha", &session), P11_SESSION_FAILED);
  EXPECT_EQ(Open(PIN, "HSM6 alpha", &session), P11_SESSION_FAILED);
  unsetenv("LUMADEX_TEST_MODULE_RAN");
  EXPECT_TRUE(fs::exists(mark + "/" + fs::path(P11_MODULE_WITHOUT_LIST).filename().string()));
  EXPECT_FALSE(fs::exists(mark + "/scrivibile.so")) << "a refused module's constructor ran";
  EXPECT_TRUE(LogContains("C_GetFunctionList mancante"));
  EXPECT_TRUE(LogContains("libhelper.so.1"));
  EXPECT_TRUE(LogContains("la cartella " + vendor + " può essere modificata da altri utenti"));
  EXPECT_TRUE(LogContains("Modulo HSM4=" + open + "/scrivibile non caricato: " + open +
                          "/scrivibile.so scrivibile da altri utenti: rifiutato, perché la cartella " + open +
                          " può essere modificata da altri utenti"));
  if (asRoot) {
    EXPECT_FALSE(fs::exists(mark + "/libmod.so")) << "another user's module ran";
    EXPECT_TRUE(LogContains("Modulo HSM5=" + open + "/mods/libmod non caricato: " + open +
                            "/mods/libmod.so appartiene a un altro utente: rifiutato"));
    EXPECT_TRUE(LogContains("la cartella " + theirs + " appartiene a un altro utente, in " + shared +
                            " che altri utenti possono modificare"));
  }
}

// One HSM entry offers at most as many tokens as the table has records: a token left out is
// named in the log with the limit, when the modules are first looked at and when a login names it.
TEST_F(P11HsmTest, ATokenBeyondTheThirtySlotsIsNamedWithTheLimit) {
  for (int n = 3; n <= 31; ++n) hsm->InitToken("t" + std::to_string(n), PIN);
  int session = -1;
  EXPECT_EQ(Open(PIN, "HSM0 nessuno", &session), P11_NO_TOKEN);
  const std::string limit = "Raggiunto il limite di 30 slot: token HSM0 [Slot:";
  // The labels named with the limit (SoftHSM2's free slot, without a label, may be one).
  auto named = [&] {
    std::vector<std::string> labels;
    for (const std::string& line : LogLines())
      if (const size_t at = line.find(limit); at != std::string::npos)
        labels.push_back(line.substr(at + limit.size(), line.find(']', at) - at - limit.size()));
    return labels;
  };
  std::vector<std::string> labels = named();
  const auto left = std::find_if(labels.begin(), labels.end(), [](const std::string& l) { return !l.empty(); });
  ASSERT_NE(left, labels.end()) << "no token was left out";
  const std::string label = *left;
  const auto times = [&] { return std::count(labels.begin(), labels.end(), label); };
  const auto before = times();
  EXPECT_EQ(Open(PIN, ("HSM0 " + label).c_str(), &session), P11_NO_TOKEN);
  labels = named();
  EXPECT_GT(times(), before);
}

TEST_F(P11HsmTest, AWrongGivenPinIsRefusedAndTheNextUseAsks) {
  int session = -1;
  EXPECT_EQ(Open("0000", "HSM0 alpha", &session), P11_WRONG_PIN);
  ASSERT_GE(session, 0);
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("0000"), std::string::npos) << line;

  int count = -1;
  auto listed = std::async(std::launch::async, [&] { return pse->GetCertList(session, &count, nullptr, nullptr); });
  dd::Dialog d = dd::WaitForDialog("SmartCard Login");
  ASSERT_TRUE(d);
  bool noticeShown = true;
  dd::OnGui([&] { noticeShown = platform::FindControl(d.data(), 1002)->isVisible(); });
  EXPECT_FALSE(noticeShown);
  ASSERT_TRUE(AnswerPinDialog("SmartCard Login", PIN, "Inserisci il pin della smartcard"));
  EXPECT_EQ(listed.get(), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(P11HsmTest, ATypedPinIsAskedAgainUntilTheTokenTakesIt) {
  int session = -1;
  auto opened = OpenAsync(nullptr, "HSM0 alpha", &session);
  dd::Dialog d = dd::WaitForDialog("SmartCard Login");
  ASSERT_TRUE(d);
  // OK without a PIN keeps the dialog.
  ASSERT_TRUE(dd::Click(d, IDOK));
  Settle();
  EXPECT_TRUE(Visible(d));
  ASSERT_TRUE(AnswerPinDialog("SmartCard Login", "9999"));
  ASSERT_TRUE(AnswerPinDialog("SmartCard Login", PIN, "Pin Errato! Riprova"));
  EXPECT_EQ(opened.get(), 0);
  EXPECT_EQ(CertSubjects(session).size(), 3u);
}

TEST_F(P11HsmTest, CancellingThePinDialogEndsTheLogin) {
  int session = -1;
  auto opened = OpenAsync("", "HSM0 alpha", &session);
  dd::Dialog d = dd::WaitForDialog("SmartCard Login");
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  EXPECT_EQ(opened.get(), P11_CANCELLED);
}

TEST_F(P11HsmTest, ARequiredSubjectKeepsOnlyItsCertificate) {
  int session = -1;
  const std::string qualified = Subject("qualified");
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session, qualified.c_str()), 0);
  EXPECT_THAT(CertSubjects(session), ElementsAre(qualified));
  EXPECT_TRUE(LogContains("Wrong Cert! Required for DN:[" + qualified + "]"));
  int other = -1;
  ASSERT_EQ(Open(PIN, "HSM0 beta", &other, "CN=Nessuno"), P11_WRONG_PIN);
  ASSERT_EQ(Open("5678", "HSM0 beta", &other, "CN=Nessuno"), 0);
  EXPECT_TRUE(CertSubjects(other).empty());
}

TEST_F(P11HsmTest, LoginAgainChecksTheGivenPin) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  EXPECT_EQ(WithoutDialog([&] { return pse->Login(session, 0, PIN); }), 0);
  EXPECT_EQ(WithoutDialog([&] { return pse->Login(session, 0, "0000"); }), P11_WRONG_PIN);
  // The refused PIN is gone: the slot logs in again, asking.
  int count = -1;
  auto listed = std::async(std::launch::async, [&] { return pse->GetCertList(session, &count, nullptr, nullptr); });
  ASSERT_TRUE(AnswerPinDialog("SmartCard Login", PIN));
  EXPECT_EQ(listed.get(), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(pse->Login(12345, 0, PIN), 1);
}

// However a renewal fails, the slot is left logged out, and the right PIN then logs in again on
// any road: the keys of the certificates handed out before sign.
TEST_F(P11HsmTest, ARenewalThatFailsLeavesTheSlotToTheNextLogin) {
  const struct {
    const char* what;
    const char* pin;  // null: asked for
    bool display;
    int code;
  } cases[] = {
      {"a wrong PIN", "0000", true, P11_WRONG_PIN},
      {"the PIN dialog cancelled", nullptr, true, P11_CANCELLED},
      {"no display to ask on", nullptr, false, P11_NO_DISPLAY},
  };
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  X509* cert = CertOf(session, "signer");
  ASSERT_NE(cert, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.display) unsetenv("LUMADEX_DIALOGS_ANSWERED");
    auto renewal = std::async(std::launch::async, [&] { return pse->Login(session, 0, c.pin); });
    if (!c.pin && c.display) {
      dd::Dialog d = dd::WaitForDialog("SmartCard Login (Timeout)");
      ASSERT_TRUE(d);
      ASSERT_TRUE(dd::Click(d, IDCANCEL));
    }
    EXPECT_EQ(renewal.get(), c.code);
    setenv("LUMADEX_DIALOGS_ANSWERED", "1", 1);
    EXPECT_EQ(WithoutDialog([&] { return pse->Login(session, 0, PIN); }), 0);
    const std::string data = "Firmato dopo il nuovo login\n";
    EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(pse, cert, data), data, dir.path));
  }
}

TEST_F(P11HsmTest, SessionsSharingASlotCheckTheirPinAndKeepTheSlot) {
  int first = -1, second = -1, third = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &first), 0);
  // The slot is logged in already; the PIN given to this session is still checked.
  EXPECT_EQ(Open("0000", "HSM0 alpha", &second), P11_WRONG_PIN);
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &third), 0);
  EXPECT_EQ(pse->CloseSession(third), 0);
  EXPECT_EQ(CertSubjects(first).size(), 3u);
}

// Whether a session stands is asked of the module, never with a PIN: a token deleted, or deleted
// and made again (SoftHSM2 gives it another slot), takes the session with it.
TEST_F(P11HsmTest, ASessionStandsWhileItsTokenIsThere) {
  const struct {
    const char* what;
    const char* label;
    const char* pin;
    bool deleted;
    bool madeAgain;
    int code;
  } cases[] = {
      {"the token there", "alpha", PIN, false, false, 0},
      {"the token deleted", "alpha", PIN, true, false, P11_NO_TOKEN},
      {"the token deleted and made again", "beta", "5678", true, true, P11_NO_TOKEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int session = -1;
    ASSERT_EQ(Open(c.pin, (std::string("HSM0 ") + c.label).c_str(), &session), 0);
    if (c.deleted) hsm->DeleteToken(c.label);
    if (c.madeAgain) MakeCardToken(c.label);
    EXPECT_EQ(WithoutDialog([&] { return pse->SessionStands(session); }), c.code);
    EXPECT_EQ(pse->CloseSession(session), 0);
  }
  EXPECT_EQ(pse->SessionStands(12345), P11_SESSION_LOST);
}

// A token deleted just before a signature: whichever step then fails (the key, or the
// confirmation of a qualified signature that has no display to ask on), the signature says that
// there is no token, as a login would.
TEST_F(P11HsmTest, ASignatureOnADeletedTokenSaysThereIsNone) {
  const struct {
    const char* what;
    const char* kind;
    bool typedPin;
    int enabledNR;
  } cases[] = {
      {"the signer's key", "signer", false, 1},
      {"the qualified key, unconfirmed", "qualified", false, 0},
      {"the qualified key, confirmed with the PIN given", "qualified", false, 1},
      {"the qualified key, its PIN typed and nobody to confirm it", "qualified", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeCardToken("delta");
    p11Settings.enabledNR = c.enabledNR;
    int session = -1;
    if (c.typedPin) {
      auto opened = OpenAsync(nullptr, "HSM0 delta", &session);
      ASSERT_TRUE(AnswerPinDialog("SmartCard Login", PIN));
      ASSERT_EQ(opened.get(), 0);
    } else {
      ASSERT_EQ(Open(PIN, "HSM0 delta", &session), 0);
    }
    X509* cert = CertOf(session, c.kind);
    ASSERT_NE(cert, nullptr);
    hsm->DeleteToken("delta");
    unsetenv("LUMADEX_DIALOGS_ANSWERED");
    EXPECT_EQ(WithoutDialog([&] { return SignWith(pse, cert, "Firmato\n").empty() ? TakeTokenFailure() : -1; }),
              P11_NO_TOKEN);
    setenv("LUMADEX_DIALOGS_ANSWERED", "1", 1);
    EXPECT_EQ(pse->CloseSession(session), 0);
  }
}

// A token that the modules did not show when they were first looked at, made since or made again
// in another slot, is looked for before the login says that there is none; its keys sign.
TEST_F(P11HsmTest, ATokenMadeAfterTheFirstLookIsFound) {
  int first = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &first), 0);
  ASSERT_EQ(pse->CloseSession(first), 0);
  const struct {
    const char* what;
    const char* label;
    bool deletedFirst;
  } cases[] = {
      {"a new token", "gamma", false},
      {"a token made again", "alpha", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.deletedFirst) hsm->DeleteToken(c.label);
    MakeCardToken(c.label);
    int session = -1;
    ASSERT_EQ(Open(PIN, (std::string("HSM0 ") + c.label).c_str(), &session), 0);
    X509* cert = CertOf(session, "signer");
    ASSERT_NE(cert, nullptr);
    const std::string data = "Firmato con un token nuovo\n";
    EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(pse, cert, data), data, dir.path));
    EXPECT_EQ(pse->CloseSession(session), 0);
  }
}

TEST_F(P11HsmTest, TheTableHandsOutNoPin) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  int kind = -1;
  const char* file = nullptr;
  const char* pin = nullptr;
  ASSERT_EQ(pse->GetStorageInfo(session, reinterpret_cast<intptr_t>(&kind), reinterpret_cast<intptr_t>(&file),
                                reinterpret_cast<intptr_t>(&pin)),
            0);
  EXPECT_EQ(kind, 0);
  EXPECT_STREQ(file, SoftHsmTokens::MODULE);
  EXPECT_STREQ(pin, "");
  EXPECT_EQ(pse->GetStorageInfo(session + 100, 0, 0, 0), 1);

  char* name = reinterpret_cast<char*>(1);
  EXPECT_EQ(pse->GetOperationName(session, 2, &name), 6);
  EXPECT_STREQ(name, "Cambio pin");
  EXPECT_EQ(pse->GetOperationName(session, 5, &name), 6);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(pse->LaunchFunction(session, 20, nullptr, 0), 0);
  EXPECT_EQ(pse->SetNotify(0, 0), 0);
}

TEST_F(P11HsmTest, APinChangeTakesEffectOnTheToken) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, "0000", "4321"); }), 1);
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, PIN, "4321"); }), 0);
  EXPECT_EQ(pse->CloseSession(session), 0);
  EXPECT_EQ(Open(PIN, "HSM0 alpha", &session), P11_WRONG_PIN);
  EXPECT_EQ(Open("4321", "HSM0 alpha", &session), 0);
}

}  // namespace
}  // namespace p11test
