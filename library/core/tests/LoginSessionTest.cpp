// The login session with real engine plug-ins (the login test engines), its dialogs answered as
// a user would from the test's thread, and the token-event callback against calls in progress.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <QCoreApplication>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engines/common/CertUtil.h"
#include "library/core/KeyChooser.h"
#include "library/core/LoginHook.h"
#include "library/core/LoginSession.h"
#include "library/core/SupportChoiceDialog.h"
#include "library/core/tests/LoginTestFixture.h"
#include "platform/MessageBox.h"
#include "testing/ForbiddenOutputs.h"
#include "testing/TestPki.h"

namespace logintest {
namespace {

using lumadex::testsupport::SharedTestPki;

// These are the engine names as the session stores them in engineName.
const char* const ENGINE_A = "LT_PSE_A";
const char* const ENGINE_B = "LT_PSE_B";
// The text is matched exactly, CRLF included, against the message box and against the headless
// sink.
const char* const EXPIRY_WARNING = "Almeno un certificato scaduto o in scadenza!\r\n(Vedi elenco chiavi per dettagli)";
// The number of seconds in one day, used for certificate validity offsets (a negative value gives
// a certificate that has already expired).
const int DAY = 86400;

// Counts the lines that contain `what` anywhere; each line counts at most once, so {"x OpenSession
// 1", "y OpenSession 2", "z CloseSession 1"} with " OpenSession " gives 2.
size_t Count(const Lines& lines, const std::string& what) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(what) != std::string::npos;
  return n;
}

// Reads the certificate at the path and formats its subject the way the library does, so the
// result can be compared as a string with a DN the library returns.
std::string SubjectDN(const std::string& certPath) {
  X509* cert = ReadCertificate(certPath);
  char dn[1024];
  std::string text = X509NameToDN(X509_get_subject_name(cert), dn, sizeof dn);
  X509_free(cert);
  return text;
}

// The application's token-event callback: logs the session out on a removal, as the signing
// service does, through the same frame as the export.
struct TokenEvents {
  // Guards every field below; the callback runs on engine threads while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  // entered counts callbacks that have begun, finished counts those that have returned (after any
  // logout), and seen records "event engine slot" for each call.
  int entered = 0;
  int finished = 0;
  std::vector<std::string> seen;

  // Waits at most 10 seconds and returns false on timeout, so a callback that never returns fails
  // the test instead of hanging it.
  bool WaitFinished(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return finished >= count; });
  }
  bool WaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered >= count; });
  }
};
// The callback is a plain function with no user data, so it reaches the current test's record
// through this pointer, which SetUp sets.
TokenEvents* events = nullptr;

// Notifies under the mutex: a test that saw the last event finish may end and destroy the
// record at once, so this thread must not touch it after unlocking.
int OnTokenEvent(int event, const char* engineName, int slot) {
  {
    std::lock_guard<std::mutex> lock(events->mutex);
    ++events->entered;
    events->seen.push_back(std::to_string(event) + " " + (engineName ? engineName : "(null)") + " " +
                           std::to_string(slot));
    events->changed.notify_all();
  }
  // Only event 2 logs out. It takes the session lock as an export would, so the logout waits for
  // any call that holds the lock.
  if (event == 2) {
    auto lock = LockSession();
    if (CSecurityCore* core = StartedCore()) core->Logout();
  }
  // finished is counted only after the logout has returned, so a successful WaitFinished means the
  // session is already closed.
  std::lock_guard<std::mutex> lock(events->mutex);
  ++events->finished;
  events->changed.notify_all();
  return 0;
}

class LoginSessionTest : public LoginFixture {
 protected:
  TokenEvents tokenEvents;

  void SetUp() override {
    LoginFixture::SetUp();
    // The pointer is set after the base SetUp, before any test can install the callback.
    events = &tokenEvents;
  }

  // A token with the signer's key and certificate.
  std::string SignerToken(const std::string& name = "token", const std::string& pin = "") {
    // With an empty pin, SetPin is not called and the token keeps whatever PIN TokenFolder gives
    // it.
    TokenFolder token = Token(name);
    token.AddPki("signer");
    if (!pin.empty()) token.SetPin(pin);
    return token.Path();
  }

  // As the application does it: the token-event callback that logs out on a removal.
  static void SetCallback() {
    // Runs under the session lock, like any other call on the core.
    Locked([](CSecurityCore& c) {
      c.SetCallback(OnTokenEvent);
      return 0;
    });
  }

  // This is the state left after a logout or a failed login: every stored text is empty and the
  // session is -1.
  void ExpectNoSession() {
    EXPECT_STREQ(Core().engineName, "");
    EXPECT_STREQ(Core().loginParam, "");
    EXPECT_STREQ(Core().pin, "");
    EXPECT_STREQ(Core().dn, "");
    EXPECT_EQ(Core().session, -1);
  }
};

TEST_F(LoginSessionTest, OneEnabledEngineIsUsedWithoutAsking) {
  Install("lt_pse_a");
  // lt_certreq is installed but is not a token engine, so lt_pse_a is the only candidate and no
  // dialog appears.
  Install("lt_certreq");  // not a token engine: no choice to make
  Start();
  std::string token = SignerToken();
  BeginLogin(0, nullptr, token, "1234");
  ASSERT_EQ(Finish(), 0) << "a dialog was shown";
  // A null DN is passed to the engine as null, and callback=0 because no token-event callback is
  // set.
  EXPECT_EQ(journal.Take(), (Lines{"lt_pse_a OpenSession pin=1234 param=" + token + " dn=(null) callback=0"}));
  EXPECT_STREQ(Core().engineName, ENGINE_A);
  EXPECT_EQ(Core().loginParam, token);
  EXPECT_NE(Core().session, -1);
}

TEST_F(LoginSessionTest, SeveralEnginesAreOfferedInTheSupportChoice) {
  Install("lt_pse_a");
  Install("lt_pse_b");
  Start();
  std::string token = SignerToken();
  BeginLogin(0, nullptr, token, "1234");
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dd::Title(dialog), "KDL Security Client");
  EXPECT_EQ(dd::Text(dialog, IDC_SELECT_PROMPT), "Seleziona il tipo di supporto");
  EXPECT_EQ(dd::ListItems(dialog, IDC_SELECT_LIST), (Lines{"Supporto di prova A", "Supporto di prova B"}));
  // The first row is preselected; WaitUntil is needed because the new selection takes effect in
  // the dialog's own event loop, not synchronously.
  EXPECT_EQ(dd::ListSelection(dialog, IDC_SELECT_LIST), 0);
  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_SELECT_LIST, 1));
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListSelection(dialog, IDC_SELECT_LIST) == 1; }));
  // Button 1 accepts the selected row, so the login goes to lt_pse_b.
  ASSERT_TRUE(dd::Click(dialog, 1));
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(Count(Calls("OpenSession"), "lt_pse_b OpenSession pin=1234"), 1u);
  EXPECT_STREQ(Core().engineName, ENGINE_B);
}

TEST_F(LoginSessionTest, CancellingTheSupportChoiceAnswers9999AndKeepsTheOpenSession) {
  Install("lt_pse_a");
  Install("lt_pse_b");
  Start();
  std::string token = SignerToken();
  ASSERT_EQ(Login(0, ENGINE_A, token.c_str(), "1234"), 0);
  const int session = Core().session;
  journal.Take();

  // An empty engine name counts as no name, so the choice is shown even though a session on
  // ENGINE_A is open.
  BeginLogin(0, "", token, "1234");
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  // Button 2 cancels: the login answers 9999, makes no engine call and leaves the session that was
  // open untouched.
  ASSERT_TRUE(dd::Click(dialog, 2));
  EXPECT_EQ(Finish(), 9999);
  EXPECT_TRUE(journal.Take().empty());
  EXPECT_STREQ(Core().engineName, ENGINE_A);
  EXPECT_EQ(Core().session, session);
}

TEST_F(LoginSessionTest, WithoutAnEnabledTokenEngineTheUserIsToldAndTheAnswerIs9999) {
  Install("lt_pse_a");
  // The engine is disabled by a start setting, so no token engine is enabled.
  Start("Plugins\\lt_pse_a\\enabled=0\r\n");
  const std::string token = SignerToken();
  BeginLogin(0, nullptr, token, "1234");
  dd::MessageBoxSeen box = dd::AnswerMessageBox(QMessageBox::Ok);
  EXPECT_TRUE(box.found);
  EXPECT_EQ(box.text, "Nessun supporto disponibile");
  EXPECT_EQ(box.caption, "KDL Security Client");
  EXPECT_EQ(Finish(), 9999);
  EXPECT_TRUE(Calls("OpenSession").empty());
  // Named, the disabled engine is no engine either.
  EXPECT_EQ(Login(0, ENGINE_A, token.c_str(), "1234"), 1);
}

TEST_F(LoginSessionTest, AnOpenSessionIsReusedOnlyForTheSameEngineParameterPinAndDn) {
  Install("lt_pse_a");
  Install("lt_pse_b");
  Start();
  const std::string token = SignerToken("token");
  const std::string other = SignerToken("other");
  struct Attempt {
    const char* engine;
    std::string param;
    const char* pin;
    const char* dn;
  };
  struct Case {
    const char* what;
    Attempt first, second;
    bool reused;
  };
  // "reused" means the second login makes no OpenSession and no CloseSession. A DN may be added
  // but not dropped or changed (the comparison is case-sensitive); the PIN must match exactly, and
  // an empty PIN is never reused.
  const Case cases[] = {
      {"the same login", {ENGINE_A, token, "1234", nullptr}, {ENGINE_A, token, "1234", nullptr}, true},
      {"a DN after none", {ENGINE_A, token, "1234", nullptr}, {ENGINE_A, token, "1234", "CN=Uno"}, true},
      {"the same DN", {ENGINE_A, token, "1234", "CN=Uno"}, {ENGINE_A, token, "1234", "CN=Uno"}, true},
      {"no DN after one", {ENGINE_A, token, "1234", "CN=Uno"}, {ENGINE_A, token, "1234", nullptr}, false},
      {"an empty DN after one", {ENGINE_A, token, "1234", "CN=Uno"}, {ENGINE_A, token, "1234", ""}, false},
      {"another DN", {ENGINE_A, token, "1234", "CN=Uno"}, {ENGINE_A, token, "1234", "CN=uno"}, false},
      {"another PIN", {ENGINE_A, token, "1234", nullptr}, {ENGINE_A, token, "4321", nullptr}, false},
      {"a PIN in other case", {ENGINE_A, token, "abcd", nullptr}, {ENGINE_A, token, "ABCD", nullptr}, false},
      {"a longer PIN", {ENGINE_A, token, "1234", nullptr}, {ENGINE_A, token, "12345", nullptr}, false},
      {"an empty PIN", {ENGINE_A, token, "", nullptr}, {ENGINE_A, token, "", nullptr}, false},
      {"a PIN after none", {ENGINE_A, token, "", nullptr}, {ENGINE_A, token, "1234", nullptr}, false},
      {"another parameter", {ENGINE_A, token, "1234", nullptr}, {ENGINE_A, other, "1234", nullptr}, false},
      {"another engine", {ENGINE_A, token, "1234", nullptr}, {ENGINE_B, token, "1234", nullptr}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a logout, so its first login always opens a session.
    Locked([](CSecurityCore& core) { return core.Logout(); });
    journal.Take();
    ASSERT_EQ(Login(0, c.first.engine, c.first.param.c_str(), c.first.pin, c.first.dn), 0);
    const int first = Core().session;
    ASSERT_EQ(Login(0, c.second.engine, c.second.param.c_str(), c.second.pin, c.second.dn), 0);
    Lines calls = journal.Take();
    EXPECT_EQ(Count(calls, " OpenSession "), c.reused ? 1u : 2u);
    // When the session is not reused, the first session is closed before the second one is opened.
    EXPECT_EQ(Count(calls, " CloseSession " + std::to_string(first)), c.reused ? 0u : 1u);
    EXPECT_EQ(Core().engineName, std::string(c.second.engine));
  }
}

TEST_F(LoginSessionTest, FlagsOnAnOpenSessionAuthenticateAgainAndAFailedRenewalIsNotReused) {
  Install("lt_pse_a");
  Start();
  std::string token = SignerToken("token", "1234");
  // Without a session, flags make no difference.
  ASSERT_EQ(Login(1, ENGINE_A, token.c_str(), "1234", "CN=Uno"), 0);
  EXPECT_EQ(Count(journal.Take(), " OpenSession "), 1u);
  const int session = Core().session;
  const std::string storedPin = Core().pin;

  // Flags 1 on the open session authenticates it again through the engine's Login instead of
  // opening a new one; null engine and parameter mean the session's own, and the stored PIN stays
  // as it was.
  EXPECT_EQ(Login(1, nullptr, nullptr, "1234", nullptr), 0);
  EXPECT_EQ(Core().pin, storedPin);
  // A wrong PIN on a renewal answers LT_WRONG_PIN but keeps the session, its texts and its number.
  EXPECT_EQ(Login(1, ENGINE_A, token.c_str(), "0000", nullptr), LT_WRONG_PIN);
  // Both renewals went to the engine's Login on the same session number, with 0 and the PIN tried.
  EXPECT_EQ(journal.Take(), (Lines{"lt_pse_a Login " + std::to_string(session) + " 0 1234",
                                   "lt_pse_a Login " + std::to_string(session) + " 0 0000"}));
  EXPECT_STREQ(Core().engineName, ENGINE_A);
  EXPECT_EQ(Core().loginParam, token);
  EXPECT_STREQ(Core().dn, "CN=Uno");
  EXPECT_EQ(Core().session, session);
  // The failed renewal may have left the engine's session logged out: the first login's texts
  // open a new one instead of taking it as it is.
  EXPECT_EQ(Login(0, ENGINE_A, token.c_str(), "1234", "CN=Uno"), 0);
  EXPECT_EQ(journal.Take(), (Lines{"lt_pse_a CloseSession " + std::to_string(session),
                                   "lt_pse_a OpenSession pin=1234 param=" + token + " dn=CN=Uno callback=0"}));
}

// A renewal authenticates the open session only when it names that session's key (or none): a
// login naming another key closes the session and opens that key, or fails and leaves none.
TEST_F(LoginSessionTest, ARenewalNamingAnotherKeyLogsInToThatKey) {
  Install("lt_pse_a");
  Install("lt_pse_b");
  Start();
  const std::string token = SignerToken("token", "1234");
  const std::string other = SignerToken("other", "5678");
  struct Case {
    const char* what;
    const char* engine;
    const char* param;
    const char* pin;
    int result;
    bool renewed;
    const char* sessionEngine;  // afterwards; null: no session
    std::string sessionParam;
  };
  // Only a null name, an empty name or the session's own engine and parameter count as a renewal.
  // Any other name closes the session first, so a failure (the PIN of the first token on the other
  // token, or another engine with no parameter giving 11101) leaves no session.
  const Case cases[] = {
      {"nothing named", nullptr, nullptr, "1234", 0, true, ENGINE_A, token},
      {"the session's engine", ENGINE_A, "", "1234", 0, true, ENGINE_A, token},
      {"the session's parameter", "", token.c_str(), "1234", 0, true, ENGINE_A, token},
      {"another parameter", ENGINE_A, other.c_str(), "5678", 0, false, ENGINE_A, other},
      {"another parameter, the session's PIN", ENGINE_A, other.c_str(), "1234", LT_WRONG_PIN, false, nullptr, ""},
      {"another engine", ENGINE_B, token.c_str(), "1234", 0, false, ENGINE_B, token},
      {"another engine, no parameter", ENGINE_B, nullptr, "1234", 11101, false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Locked([](CSecurityCore& core) { return core.Logout(); });
    // Each case starts from a fresh session on the first token, and its number is kept to check
    // the CloseSession.
    ASSERT_EQ(Login(0, ENGINE_A, token.c_str(), "1234"), 0);
    const std::string first = std::to_string(Core().session);
    journal.Take();
    EXPECT_EQ(Login(1, c.engine, c.param, c.pin), c.result);
    const Lines calls = journal.Take();
    if (c.renewed) {
      EXPECT_EQ(calls, (Lines{"lt_pse_a Login " + first + " 0 " + c.pin}));
    } else {
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[0], "lt_pse_a CloseSession " + first);
      EXPECT_NE(calls[1].find(" OpenSession pin=" + std::string(c.pin)), std::string::npos) << calls[1];
    }
    if (c.sessionEngine) {
      EXPECT_STREQ(Core().engineName, c.sessionEngine);
      EXPECT_EQ(Core().loginParam, c.sessionParam);
    } else {
      ExpectNoSession();
    }
  }
}

// Reused or renewed, the session is first asked whether it still stands: one whose token went is
// opened anew with the login's texts (a renewal's missing ones are the session's), and the login
// answers what that answers.
TEST_F(LoginSessionTest, ASessionWhoseTokenWentIsOpenedAnew) {
  Install("lt_pse_a");
  Start();
  struct Case {
    const char* what;
    int flags;
    bool named;
    bool madeAgain;
    int result;
  };
  // Whatever the flags, a session whose token folder is gone is closed and opened again with the
  // stored DN; the login's result is 11101 while the folder is missing and 0 once it has been
  // recreated at the same path.
  const Case cases[] = {
      {"the same login, token gone", 0, true, false, 11101},
      {"a renewal, token gone", 1, false, false, 11101},
      {"the same login, token made again", 0, true, true, 0},
      {"a renewal, token made again", 1, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Locked([](CSecurityCore& core) { return core.Logout(); });
    // This clears any folder left by the previous case, so SignerToken creates it anew.
    std::filesystem::remove_all(dir / "token");
    const std::string token = SignerToken("token", "1234");
    ASSERT_EQ(Login(0, ENGINE_A, token.c_str(), "1234", "CN=Uno"), 0);
    const std::string first = std::to_string(Core().session);
    // The token disappears only after the login, so the session stored on the core refers to a
    // missing folder.
    std::filesystem::remove_all(token);
    if (c.madeAgain) SignerToken("token", "1234");
    journal.Take();
    EXPECT_EQ(c.named ? Login(c.flags, ENGINE_A, token.c_str(), "1234", "CN=Uno") : Login(c.flags, nullptr, nullptr, "1234"),
              c.result);
    EXPECT_EQ(journal.Take(), (Lines{"lt_pse_a CloseSession " + first,
                                     "lt_pse_a OpenSession pin=1234 param=" + token + " dn=CN=Uno callback=0"}));
    if (c.result == 0) {
      EXPECT_EQ(Core().loginParam, token);
      EXPECT_STREQ(Core().dn, "CN=Uno");
    } else {
      ExpectNoSession();
    }
  }
}

#ifdef LOGIN_P12_ENGINE_PATH
// A key store saved anew at its name (a renewed certificate) holds another key: a login naming it,
// reused or renewed, opens the file there now, whose key signs, or fails and leaves no session.
// So too when the file is replaced between the renewal's look at the session and the engine's
// read for the renewal itself: the old key never signs after it.
TEST_F(LoginSessionTest, AKeyStoreReplacedAtItsNameIsOpenedAnew) {
  // The P12 engine is copied into the plug-in folder and enabled by a start setting.
  std::filesystem::copy_file(LOGIN_P12_ENGINE_PATH, install + "/plugins/VtrP12Engine.so");
  Start("Plugins\\Pkcs12Plugin\\enabled=1\r\n");
  const lumadex::testsupport::TestPki& pki = SharedTestPki();
  const char* const OLD = lumadex::testsupport::TestPki::PASSWORD;
  const char* const NEW = "Rinnovata-2468";
  // The renewed store: the expiring certificate and its key, under a password of its own.
  const std::string renewed = dir / "rinnovata.p12";
  int status = -1;
  // Two openssl runs re-wrap the expiring certificate and key: first out to unencrypted PEM, then
  // into a new PKCS#12 file protected by NEW.
  lumadex::testsupport::RunTool({"openssl", "pkcs12", "-in", pki.P12("expiring"), "-passin", std::string("pass:") + OLD,
                                 "-nodes", "-out", dir / "rinnovata.pem"},
                                &status);
  ASSERT_EQ(status, 0);
  lumadex::testsupport::RunTool({"openssl", "pkcs12", "-export", "-in", dir / "rinnovata.pem", "-passout",
                                 std::string("pass:") + NEW, "-out", renewed},
                                &status);
  ASSERT_EQ(status, 0);
  enum Replaced { KEPT, BEFORE_THE_LOGIN, WITHIN_THE_RENEWAL };
  struct Case {
    const char* what;
    int flags;
    Replaced replaced;
    const char* pin;
    int result;
    const char* signer;  // the certificate kind of the session's key afterwards; null: no session
  };
  // With the old password, a replaced file cannot be opened (11103), leaving no session; with the
  // new password it opens and the session signs with the expiring certificate's key, whether the
  // file was replaced before the login or during the renewal.
  const Case cases[] = {
      {"the same login, the file as it was", 0, KEPT, OLD, 0, "signer"},
      {"the same login, the file replaced", 0, BEFORE_THE_LOGIN, OLD, 11103, nullptr},
      {"a renewal with the old password, the file replaced", 1, BEFORE_THE_LOGIN, OLD, 11103, nullptr},
      {"a renewal with the new password, the file replaced", 1, BEFORE_THE_LOGIN, NEW, 0, "expiring"},
      {"a renewal with the old password, the file replaced within it", 1, WITHIN_THE_RENEWAL, OLD, 11103, nullptr},
      {"a renewal with the new password, the file replaced within it", 1, WITHIN_THE_RENEWAL, NEW, 0, "expiring"},
  };
  const std::string file = dir / "firma.p12";
  // The copy is written under another name and renamed over the file, so the engine sees either
  // the old store or the new one, never a half-written file.
  const auto replace = [&] {
    std::filesystem::copy_file(renewed, file + ".nuovo");
    std::filesystem::rename(file + ".nuovo", file);
  };
  // At(LUMADEX_LOGIN_RENEWS, file, replace) runs replace when a renewal of that file reaches the
  // hook's point; Cancel after each login keeps it from firing in a later case.
  lumadex::testsupport::WriterHook hook(LumadexSetLoginHook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Locked([](CSecurityCore& core) { return core.Logout(); });
    // Overwriting restores the signer's store, so every case starts from the same key and the old
    // password.
    std::filesystem::copy_file(pki.P12("signer"), file, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(Login(0, "P12_ENGINE", file.c_str(), OLD), 0);
    const int first = Core().session;
    if (c.replaced == BEFORE_THE_LOGIN) replace();
    if (c.replaced == WITHIN_THE_RENEWAL) hook.At(LUMADEX_LOGIN_RENEWS, file, replace);
    EXPECT_EQ(Login(c.flags, "P12_ENGINE", file.c_str(), c.pin), c.result);
    hook.Cancel();
    if (!c.signer) {
      ExpectNoSession();
      continue;
    }
    char dn[1024] = "";
    // The DN of the key chosen for signing shows which key the session now holds.
    EXPECT_EQ(Locked([&](CSecurityCore& core) { return core.GetUserDName(KU_DIGITAL_SIGNATURE, dn, sizeof dn); }), 0);
    EXPECT_EQ(dn, SubjectDN(pki.CertPem(c.signer)));
    if (c.replaced == KEPT) {
      // Only an unchanged file may keep the same session number.
      EXPECT_EQ(Core().session, first) << "the session was taken again";
    }
  }
}
#endif

TEST_F(LoginSessionTest, AFailedLoginKeepsNoStringsAndTheNextOneOpensAgain) {
  Install("lt_pse_a");
  Start();
  std::string token = SignerToken("token", "1234");
  EXPECT_EQ(Login(0, ENGINE_A, token.c_str(), "0000"), LT_WRONG_PIN);
  // The engine's session of the refused login is closed: nothing else would close it, and an
  // engine may keep the token's module for it.
  const Lines calls = journal.Take();
  // Both calls are expected: the open that was refused, then its close.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("lt_pse_a CloseSession ", 0), 0u) << calls[1];
  ExpectNoSession();
  // Until a login succeeds the session's engine is no engine.
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.ChangePwd("0000", "1111", 0); }), 1);
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.InstallCerts(0); }), 1);
  journal.Take();

  EXPECT_EQ(Login(0, ENGINE_A, token.c_str(), "1234"), 0);
  EXPECT_EQ(Count(journal.Take(), " OpenSession "), 1u);
  EXPECT_STREQ(Core().engineName, ENGINE_A);
  // A name that is no enabled token engine: the open session is closed first.
  EXPECT_EQ(Login(0, "NO_SUCH_ENGINE", token.c_str(), "1234"), 1);
  EXPECT_EQ(Count(journal.Take(), " CloseSession "), 1u);
  ExpectNoSession();
}

TEST_F(LoginSessionTest, AnInteractiveLoginWarnsOfCertificatesEndingWithinThirtyDays) {
  Install("lt_pse_a");
  Start();
  struct Case {
    const char* what;
    int64_t validFor;
    const char* pin;
    bool warned;
  };
  // The warning appears when a certificate expires within 30 days or has already expired, but only
  // when no PIN is given; with a PIN the same 29-day certificate gives no box.
  const Case cases[] = {
      {"29 days", 29 * DAY, "", true},
      {"expired", -DAY, "", true},
      {"31 days", 31 * DAY, "", false},
      {"29 days, PIN given", 29 * DAY, "1234", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses its own token folder, so keys from earlier cases cannot trigger the warning.
    TokenFolder token = Token("token" + std::to_string(++n));
    token.AddPki("signer");
    token.Add({"Chiave in scadenza", "digitalSignature", "", c.validFor});
    BeginLogin(0, ENGINE_A, token.Path(), c.pin);
    if (c.warned) {
      dd::MessageBoxSeen box = dd::AnswerMessageBox(QMessageBox::Ok);
      EXPECT_TRUE(box.found);
      EXPECT_EQ(box.text, EXPIRY_WARNING);
      EXPECT_EQ(box.caption, "KDL Security Client");
    }
    EXPECT_EQ(Finish(), 0);
    // No box remains open after Finish, whether or not a warning was expected.
    EXPECT_FALSE(dd::MessageBoxOpen());
  }
}

TEST_F(LoginSessionTest, LogoutClosesTheSessionAndForgetsTheKeyChoice) {
  Install("lt_pse_a");
  Start();
  ASSERT_EQ(Login(0, ENGINE_A, SignerToken().c_str(), "1234", "CN=Uno"), 0);
  const int session = Core().session;
  // A remembered key choice is set so the test can check that logout resets it to -1.
  RememberedKeyChoice() = 1;
  journal.Take();
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.Logout(); }), 0);
  EXPECT_EQ(journal.Take(), (Lines{"lt_pse_a CloseSession " + std::to_string(session)}));
  ExpectNoSession();
  EXPECT_EQ(RememberedKeyChoice(), -1);
  // A second logout with no session answers 0 and makes no engine call.
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.Logout(); }), 0);
  EXPECT_TRUE(journal.Take().empty());
}

TEST_F(LoginSessionTest, SessionOperationsGoToTheSessionsEngine) {
  Install("lt_pse_a");
  Install("lt_pse_b");
  Start();
  char dn[1024] = "unchanged";
  // Without a session.
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.ChangePwd("a", "b", 0); }), 1);
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.InstallCerts(0); }), 1);
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.CurrentPSEHasFunction(0); }), 0);
  EXPECT_EQ(Locked([&](CSecurityCore& c) { return c.GetUserDName(KEY_USAGE_ANY, dn, sizeof dn); }), 1);
  EXPECT_TRUE(journal.Take().empty());

  TokenFolder token = Token("token");
  const std::string signer = token.AddPki("signer");
  token.AddPki("qualified");
  ASSERT_EQ(Login(0, ENGINE_B, token.Path().c_str(), "1234"), 0);
  const std::string s = std::to_string(Core().session);
  journal.Take();
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.ChangePwd("vecchio", "nuovo", 2); }), 0);
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.InstallCerts(0); }), 0);
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.InstallCerts(7); }), 0);
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.CurrentPSEHasFunction(2); }), 1);
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.CurrentPSEHasFunction(3); }), 0);
  // Calls carry the session number. ChangePwd passes its flags and both passwords, InstallCerts(0)
  // and InstallCerts(7) become LaunchFunction 20 and 29, and CurrentPSEHasFunction asks
  // GetOperationName, answering 1 for 2 and 0 for 3.
  EXPECT_EQ(journal.Take(), (Lines{"lt_pse_b ChangePwd " + s + " 2 vecchio nuovo", "lt_pse_b LaunchFunction " + s + " 20 0 0",
                                   "lt_pse_b LaunchFunction " + s + " 29 0 0", "lt_pse_b GetOperationName " + s + " 2",
                                   "lt_pse_b GetOperationName " + s + " 3"}));

  // The DN of the key the chooser picks silently for the usage.
  EXPECT_EQ(Locked([&](CSecurityCore& c) { return c.GetUserDName(KU_DIGITAL_SIGNATURE, dn, sizeof dn); }), 0);
  EXPECT_EQ(dn, SubjectDN(signer));
  // No key in the token has that usage, and the answer is 11108.
  EXPECT_EQ(Locked([&](CSecurityCore& c) { return c.GetUserDName(KU_KEY_ENCIPHERMENT, dn, sizeof dn); }), 11108);
}

TEST_F(LoginSessionTest, LoginTimeoutIsTheSettingReadAsADecimalNumber) {
  struct Case {
    const char* line;
    int seconds;
  };
  // A missing setting gives 60. A value that is not wholly decimal, or that overflows int like
  // 99999999999, gives 0.
  const Case cases[] = {{"", 60},
                        {"BaseConfig\\LoginTimeout=300\r\n", 300},
                        {"BaseConfig\\LoginTimeout=abc\r\n", 0},
                        {"BaseConfig\\LoginTimeout=30s\r\n", 0},
                        {"BaseConfig\\LoginTimeout=99999999999\r\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Start(c.line);
    EXPECT_EQ(Locked([](CSecurityCore& core) { return core.GetLoginTimeout(); }), c.seconds);
  }
}

// Each test starts with a session on ENGINE_A and a second token whose PIN contains colons, with
// lt_certreq and lt_p12 installed.
class CertRequestTest : public LoginSessionTest {
 protected:
  std::string p12Token;

  void SetUp() override {
    LoginSessionTest::SetUp();
    Install("lt_pse_a");
    Install("lt_p12");
    Install("lt_certreq");
    Start();
    p12Token = SignerToken("p12", "segreto:con:due:punti");
    ASSERT_EQ(Login(0, ENGINE_A, SignerToken().c_str(), "1234"), 0);
    journal.Take();
  }

  void TearDown() override {
    // The environment variables that steer lt_certreq are cleared, so an answer set by one test
    // cannot reach the next.
    unsetenv(LT_CERTREQ_ANSWER_ENV);
    unsetenv(LT_CERTREQ_RESULT_ENV);
    LoginSessionTest::TearDown();
  }

  int Request() { return Locked([](CSecurityCore& c) { return c.CertRequest(); }); }
};

TEST_F(CertRequestTest, TheNewFileIsOpenedWithItsPassword) {
  // The answer ends with the file path and the password. The journal below shows the password
  // passed whole, colons included, once the path has been split off.
  setenv(LT_CERTREQ_ANSWER_ENV, ("::" + p12Token + ":segreto:con:due:punti").c_str(), 1);
  const int session = Core().session;
  EXPECT_EQ(Request(), 0);
  // A usable answer closes the ENGINE_A session and opens the new file with lt_p12, after the
  // request itself.
  EXPECT_EQ(journal.Take(), (Lines{"lt_certreq Request 0 0 0 0 0", "lt_pse_a CloseSession " + std::to_string(session),
                                   "lt_p12 OpenSession pin=segreto:con:due:punti param=" + p12Token +
                                       " dn=(null) callback=0"}));
  EXPECT_STREQ(Core().engineName, "P12_ENGINE");
  EXPECT_EQ(Core().loginParam, p12Token);
  // The password must not appear in the log.
  EXPECT_EQ(LogText().find("segreto"), std::string::npos);
}

TEST_F(CertRequestTest, WithoutAUsableAnswerTheRequestsResultIsReturnedAndTheSessionStays) {
  struct Case {
    const char* what;
    const char* answer;  // null: none
    const char* result;
    int expected;
  };
  const std::string usable = p12Token + ":segreto:con:due:punti";
  // An answer that is missing or lacks a usable file and password returns the request's own result
  // (0 or 2001), and the session on ENGINE_A stays open.
  const Case cases[] = {
      {"no answer", nullptr, "0", 0},
      {"no password", "file:", "0", 0},
      {"only colons", ":::", "0", 0},
      {"a failed request", usable.c_str(), "2001", 2001},
  };
  const int session = Core().session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.answer)
      setenv(LT_CERTREQ_ANSWER_ENV, c.answer, 1);
    else
      unsetenv(LT_CERTREQ_ANSWER_ENV);
    setenv(LT_CERTREQ_RESULT_ENV, c.result, 1);
    EXPECT_EQ(Request(), c.expected);
    EXPECT_EQ(journal.Take(), (Lines{"lt_certreq Request 0 0 0 0 0"}));
    EXPECT_STREQ(Core().engineName, ENGINE_A);
    EXPECT_EQ(Core().session, session);
  }
}

TEST_F(LoginSessionTest, WithoutACertificateRequestEngineTheAnswerIs1) {
  Install("lt_pse_a");
  Start();
  // With no certificate request engine installed, CertRequest answers 1.
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.CertRequest(); }), 1);
}

TEST_F(LoginSessionTest, ThePinIsNeitherKeptNorLogged) {
  Install("lt_pse_a");
  Start();
  const char* secret = "Pin-Segreto-4711";
  std::string token = SignerToken("token", secret);
  ASSERT_EQ(Login(0, ENGINE_A, token.c_str(), secret), 0);
  // The stored PIN is not the plain text, yet it is not empty, because a reuse must be able to
  // compare against it.
  EXPECT_EQ(std::string(Core().pin).find(secret), std::string::npos);
  EXPECT_NE(Core().pin[0], 0) << "the session is reusable";
  ASSERT_EQ(Login(0, ENGINE_A, token.c_str(), secret), 0);
  ASSERT_EQ(Login(1, ENGINE_A, token.c_str(), secret), 0);
  // Both later logins, plain and renewal, matched the stored PIN, so only one session was opened.
  EXPECT_EQ(Count(journal.Take(), " OpenSession "), 1u);
  Locked([](CSecurityCore& c) { return c.Logout(); });
  EXPECT_EQ(LogText().find(secret), std::string::npos);
  EXPECT_NE(LogText().find("Login sul supporto LT_PSE_A"), std::string::npos) << "the log is written";
}

TEST_F(LoginSessionTest, ALoginWhoseTextsDoNotFitTheSessionIsNeverReused) {
  Install("lt_pse_a");
  Start();
  const std::string token = SignerToken();
  // The DN is longer than the core's dn field.
  const std::string longDn = "CN=" + std::string(1100, 'x');
  ASSERT_EQ(Login(0, ENGINE_A, token.c_str(), "1234", longDn.c_str()), 0);
  // Cut to the field, the DN would otherwise match this one.
  const std::string cut = longDn.substr(0, sizeof Core().dn - 1);
  ASSERT_EQ(Login(0, ENGINE_A, token.c_str(), "1234", cut.c_str()), 0);
  EXPECT_EQ(Count(journal.Take(), " OpenSession "), 2u);
}

TEST_F(LoginSessionTest, ATokenRemovalLogsOutThroughTheApplicationsCallback) {
  Install("lt_pse_a");
  Start();
  // No callback set: the engine gets none.
  ASSERT_EQ(Login(0, ENGINE_A, SignerToken("first").c_str(), "1234"), 0);
  // Without a callback set, the engine receives callback=0; after SetCallback it receives
  // callback=1.
  EXPECT_EQ(Count(journal.Take(), "callback=0"), 1u);
  SetCallback();
  ASSERT_EQ(Login(0, ENGINE_A, SignerToken("second").c_str(), "1234"), 0);
  EXPECT_EQ(Count(journal.Take(), "callback=1"), 1u);
  const int session = Core().session;

  LtRaiseEventFn raise = RaiseEvent(ENGINE_A);
  ASSERT_NE(raise, nullptr);
  // Events go to OnTokenEvent. Event 1 is only recorded, while event 2 also logs out, and a null
  // engine name is recorded as "(null)".
  EXPECT_EQ(raise(1, ENGINE_A, 3), 0);
  EXPECT_EQ(raise(2, nullptr, 0), 0);
  ASSERT_TRUE(tokenEvents.WaitFinished(2));
  EXPECT_EQ(tokenEvents.seen, (Lines{"1 LT_PSE_A 3", "2 (null) 0"}));
  EXPECT_EQ(Count(journal.Take(), " CloseSession " + std::to_string(session)), 1u);
  // The check runs under the session lock, like every other access to the core's fields.
  Locked([this](CSecurityCore&) {
    ExpectNoSession();
    return 0;
  });
}

TEST_F(LoginSessionTest, AnEventRaisedWhileTheLoginWaitsForItDoesNotDeadlock) {
  Install("lt_pse_a");
  Start();
  SetCallback();
  TokenFolder token = Token("token");
  token.AddPki("signer");
  // The engine reports a removal from its own thread while it opens the session, and waits
  // for the callback to return before it answers.
  token.SetOpenEvent(2);
  BeginLogin(0, ENGINE_A, token.Path(), "1234");
  ASSERT_EQ(Finish(), 0);
  ASSERT_TRUE(tokenEvents.WaitFinished(1));
  Lines calls = journal.Take();
  EXPECT_EQ(Count(calls, "Event 2 returned"), 1u) << "the engine's thread waited for the session";
  // The removal was raised before this session was open: the callback's logout leaves it alone.
  EXPECT_EQ(Count(calls, " CloseSession "), 0u);
  EXPECT_STREQ(Locked([](CSecurityCore& c) { return c.engineName; }), ENGINE_A);
}

TEST_F(LoginSessionTest, ARemovalDuringADialogLogsOutWhenTheCallInProgressEnds) {
  Install("lt_pse_a");
  Start();
  SetCallback();
  TokenFolder token = Token("token");
  token.AddPki("signer");
  token.AddPki("expiring");
  ASSERT_EQ(Login(0, ENGINE_A, token.Path().c_str(), "1234"), 0);
  const int session = Core().session;
  // Begin runs the key choice on another thread; with two keys on the token the choice shows a
  // dialog and holds the call open.
  Begin([](CSecurityCore& c) {
    X509* cert = nullptr;
    return SelectUserKey(c.owner, c.engineName, c.session, KU_DIGITAL_SIGNATURE, nullptr, nullptr, &cert, nullptr, 0);
  });
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  journal.Take();

  // The engine's thread is not held up by the call in progress...
  EXPECT_EQ(RaiseEvent(ENGINE_A)(2, nullptr, 0), 0);
  ASSERT_TRUE(tokenEvents.WaitEntered(1));
  // ...and the callback's logout waits for that call.
  EXPECT_EQ(Count(journal.Take(), " CloseSession "), 0u);
  ASSERT_TRUE(dd::Click(dialog, 1));
  EXPECT_EQ(Finish(), 0);
  // Once the dialog is accepted, the call ends and the callback's logout closes the session.
  ASSERT_TRUE(tokenEvents.WaitFinished(1));
  EXPECT_EQ(Count(journal.Take(), " CloseSession " + std::to_string(session)), 1u);
}

// A caller without a display: no choice waits; the token choice says that nobody could be
// asked, the key choice answers as cancelled.
class HeadlessLoginTest : public LoginSessionTest {
 protected:
  std::vector<std::string> boxes;

  void SetUp() override {
    // The headless case needs a process with no GUI yet, so it is skipped when one already runs.
    if (QCoreApplication::instance()) GTEST_SKIP() << "a GUI already runs in this process";
    for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(v);
    platform::SetHeadlessMessageSink(
        [this](const std::string& text, const std::string& caption) { boxes.push_back(caption + "|" + text); });
    // Prepare is called in place of LoginSessionTest::SetUp.
    Prepare();
  }

  void TearDown() override {
    platform::SetHeadlessMessageSink(nullptr);
    LoginSessionTest::TearDown();
  }
};

TEST_F(HeadlessLoginTest, ChoicesEndAtOnceAndMessagesAreLogged) {
  Install("lt_pse_a");
  Install("lt_pse_b");
  Start();
  TokenFolder token = Token("token");
  token.AddPki("signer");
  token.Add({"Chiave in scadenza", "digitalSignature", "", 5 * DAY});
  // With two engines and none named, the engine choice cannot be shown and the login answers
  // 11118.
  EXPECT_EQ(Login(0, nullptr, token.Path().c_str(), "1234"), 11118);
  // An empty PIN makes the login interactive, so the expiry warning goes to the sink and to the
  // log instead of a box.
  EXPECT_EQ(Login(0, ENGINE_A, token.Path().c_str(), ""), 0);
  EXPECT_EQ(boxes, (Lines{std::string("KDL Security Client|") + EXPIRY_WARNING}));
  // Nobody saw the box: the log keeps its text.
  EXPECT_NE(LogText().find("KDL Security Client: " + std::string(EXPIRY_WARNING).substr(0, 20)), std::string::npos)
      << LogText();
  X509* cert = nullptr;
  // The key choice cannot wait for anyone: it answers 1 as cancelled and leaves cert null.
  EXPECT_EQ(Locked([&](CSecurityCore& c) {
              return SelectUserKey(c.owner, c.engineName, c.session, KU_DIGITAL_SIGNATURE, nullptr, nullptr, &cert,
                                   nullptr, 0);
            }),
            1);
  EXPECT_EQ(cert, nullptr);
}

}  // namespace
}  // namespace logintest
