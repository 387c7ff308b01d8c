// The key chooser over a session of a login test engine, its list dialog and the certificate
// view, answered as a user would from the test's thread.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <QApplication>
#include <QListWidget>

#include <string>

#include "platform/CertificateView.h"
#include "library/core/KeyChooser.h"
#include "library/core/SupportChoiceDialog.h"
#include "library/core/tests/LoginTestFixture.h"
#include "platform/DialogControls.h"
#include "testing/TestPki.h"

namespace logintest {
namespace {

// Tests the key chooser by building a token folder of certificates, logging into the test engine
// and starting a choice or list view through Begin, then acting on any list or certificate dialog
// as a user would. The test reads the dialog's title, prompt and lines, selects rows, clicks
// buttons, and calls Finish to collect the call's result. The fixture fields chosen and chain
// receive the chooser's outputs, and RememberedKeyChoice exposes the row kept for the session.
// Each test keeps the order Start or OpenSession, then Begin, then the dialog, then Finish.
const int DAY = 86400;

// A null certificate gives "(none)", so a missing key can be told from a name; a subject without a
// common name leaves the zeroed buffer and gives an empty string.
std::string CommonName(X509* cert) {
  if (!cert) return "(none)";
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// A double click on a line, as the user makes it: posted, since it may open a window.
void DoubleClick(const dd::Dialog& dialog, int row) {
  // The handle is copied into the lambda, which runs after DoubleClick returns; the check inside
  // it covers a dialog that closed before the event loop got to the call.
  dd::Dialog target = dialog;
  QMetaObject::invokeMethod(
      qApp,
      [target, row] {
        if (!target) return;
        auto* list = qobject_cast<QListWidget*>(platform::FindControl(target.data(), IDC_SELECT_LIST));
        // The signal is emitted directly, not as a mouse event; a missing list or row does
        // nothing, so a wrong row shows up as a dialog that never appears.
        if (list && list->item(row)) emit list->itemDoubleClicked(list->item(row));
      },
      Qt::QueuedConnection);
}

// Adds the two outputs of SelectUserKey to the login fixture: chosen takes the picked certificate
// and chain its chain, and both stay null when nothing is picked.
class KeyChooserTest : public LoginFixture {
 protected:
  X509* chosen = nullptr;
  STACK_OF(X509)* chain = nullptr;

  // Opens a session on a token made by fill.
  template <typename Fill>
  void OpenSession(Fill fill) {
    Install("lt_pse_a");
    Start();
    TokenFolder token = Token("token");
    fill(token);
    ASSERT_EQ(Login(0, "LT_PSE_A", token.Path().c_str(), "1234"), 0);
  }

  // Both outputs are cleared first, so a failed choice reads as null rather than as the previous
  // choice; with wantKey false no certificate pointer is passed at all.
  void BeginChoice(int keyUsage, bool wantKey = true, int silent = 0) {
    chosen = nullptr;
    chain = nullptr;
    Begin([this, keyUsage, wantKey, silent](CSecurityCore& c) {
      return SelectUserKey(c.owner, c.engineName, c.session, keyUsage, nullptr, nullptr, wantKey ? &chosen : nullptr,
                           &chain, silent);
    });
  }

  // A choice that must not ask: its result, or -12345 when a dialog held it up.
  int Choose(int keyUsage, int silent = 0) {
    BeginChoice(keyUsage, true, silent);
    return Finish(5s);
  }
};

TEST_F(KeyChooserTest, TheOnlyKeyOfAUsageIsTakenWithoutAsking) {
  OpenSession([](TokenFolder& token) {
    token.AddPki("signer");
    token.AddPki("encrypt");
    std::filesystem::copy_file(lumadex::testsupport::SharedTestPki().CertPem("ca"), token.Path() + "/" LT_TOKEN_CHAIN_FILE);
  });
  EXPECT_EQ(Choose(KU_DIGITAL_SIGNATURE), 0);
  EXPECT_EQ(CommonName(chosen), "Nicolò Rossi");
  // The chain file copied from the test CA's certificate gives a chain of exactly one certificate.
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);
  EXPECT_EQ(Choose(KU_KEY_ENCIPHERMENT), 0);
  EXPECT_EQ(CommonName(chosen), "Protocollo Generale");
  // No key here serves a qualified signature, so the result is KEY_USAGE_FORBIDS_SIGNING and
  // chosen stays null.
  EXPECT_EQ(Choose(KU_NON_REPUDIATION), KEY_USAGE_FORBIDS_SIGNING);
  EXPECT_EQ(chosen, nullptr);
}

// What a certificate's keyUsage allows: a plain signature (digitalSignature), a qualified one
// (nonRepudiation); without the extension nothing is forbidden. A key that may not sign is told
// apart from a key that is missing.
TEST_F(KeyChooserTest, TheKeyUsageOfTheCertificateDecidesWhichSignaturesItMakes) {
  Install("lt_pse_a");
  Start();
  // Each row gives the expected result of a plain signature, a qualified signature and an
  // encryption for one keyUsage value, where 0 means the key was found; keyCertSign, for example,
  // allows none of the three.
  struct Case {
    const char* usage;
    int plain;
    int qualified;
    int encryption;
  } cases[] = {
      {"", 0, 0, 0},
      {"digitalSignature", 0, KEY_USAGE_FORBIDS_SIGNING, 11108},
      {"nonRepudiation", KEY_USAGE_FORBIDS_SIGNING, 0, 11108},
      {"keyCertSign", KEY_USAGE_FORBIDS_SIGNING, KEY_USAGE_FORBIDS_SIGNING, 11108},
      {"keyEncipherment", KEY_USAGE_FORBIDS_SIGNING, KEY_USAGE_FORBIDS_SIGNING, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keyUsage ") + c.usage);
    // Each case gets a fresh folder, token1 to token5, so no certificate of an earlier case is on
    // the token.
    TokenFolder token = Token("token" + std::to_string(++n));
    token.Add({"Mario Rossi", c.usage, ""});
    ASSERT_EQ(Login(0, "LT_PSE_A", token.Path().c_str(), "1234"), 0);
    EXPECT_EQ(Choose(KU_DIGITAL_SIGNATURE), c.plain);
    EXPECT_EQ(CommonName(chosen), c.plain == 0 ? "Mario Rossi" : "(none)");
    EXPECT_EQ(Choose(KU_NON_REPUDIATION), c.qualified);
    EXPECT_EQ(Choose(KU_KEY_ENCIPHERMENT), c.encryption);
    // Logging out ends the session, so the next case can log into its own token.
    Locked([](CSecurityCore& core) { return core.Logout(); });
  }
}

TEST_F(KeyChooserTest, SeveralKeysAreListedWithTheirUsagesAndTheUsersPickIsTaken) {
  OpenSession([](TokenFolder& token) {
    token.Add({"Uno", "digitalSignature,nonRepudiation", "clientAuth,emailProtection"});
    token.Add({"Due", "digitalSignature", "", -DAY});
    token.Add({"Tre", "digitalSignature,keyEncipherment",
               "DVCS,timeStamping,OCSPSigning,msSGC,codeSigning,emailProtection,clientAuth,serverAuth"});
    token.Add({"Quattro", "keyEncipherment", "anyExtendedKeyUsage"});
    token.Add({"Cinque", "", "clientAuth"});  // no key usage at all
  });
  BeginChoice(KU_DIGITAL_SIGNATURE);
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dd::Title(dialog), "Seleziona la chiave");
  EXPECT_EQ(dd::Text(dialog, IDC_SELECT_PROMPT), "Seleziona la chiave da utilizzare\nDoppio Click per dettagli");
  // Quattro cannot sign and is left out, so the fourth line is Cinque, which has no key usage and
  // is shown with all three types. Due, made with -DAY, is marked as expiring. Tre's extended
  // usages come in the chooser's own order, not the order they were given.
  EXPECT_EQ(dd::ListItems(dialog, IDC_SELECT_LIST),
            (Lines{"Chiave n.1 tipo:,Firma Digitale,Firma Qualificata  utilizzo:SSL Client,Posta Elettronica",
                   "(In Scadenza)Chiave n.2 tipo:,Firma Digitale  utilizzo:Uso non specificato",
                   "Chiave n.3 tipo:,Firma Digitale,Cifra  utilizzo:SSL Server,SSL Client,Posta Elettronica,"
                   "Firma Codice,SGC,Firma OCSP,Firma Timestamp,DVCS",
                   "Chiave n.4 tipo:,Firma Digitale,Firma Qualificata,Cifra  utilizzo:SSL Client"}));
  // The first row starts selected.
  EXPECT_EQ(dd::ListSelection(dialog, IDC_SELECT_LIST), 0);
  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_SELECT_LIST, 2));
  // The click waits until the dialog reports row 2, so that button 1 accepts the new row and not
  // the old one.
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListSelection(dialog, IDC_SELECT_LIST) == 2; }));
  ASSERT_TRUE(dd::Click(dialog, 1));
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(CommonName(chosen), "Tre");
  // The remembered choice is the row index, 2, not the key.
  EXPECT_EQ(RememberedKeyChoice(), 2);

  // Any usage: the words of a key whose extended usages name none of the known ones.
  RememberedKeyChoice() = -1;
  BeginChoice(KEY_USAGE_ANY);
  dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  Lines items = dd::ListItems(dialog, IDC_SELECT_LIST);
  // With any usage all five keys are listed; Quattro's anyExtendedKeyUsage names no known usage.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3], "Chiave n.4 tipo:,Cifra  utilizzo:Uso non specificato");
  // Button 2 cancels, which returns 1, leaves chosen null and remembers nothing.
  ASSERT_TRUE(dd::Click(dialog, 2));
  EXPECT_EQ(Finish(), 1);
  EXPECT_EQ(chosen, nullptr);
  EXPECT_EQ(RememberedKeyChoice(), -1);
}

TEST_F(KeyChooserTest, ThePickIsRememberedForTheSessionOnly) {
  OpenSession([](TokenFolder& token) {
    token.Add({"Uno", "digitalSignature", ""});
    token.Add({"Due", "digitalSignature,nonRepudiation", ""});
    token.Add({"Tre", "digitalSignature,nonRepudiation", ""});
  });
  BeginChoice(KU_DIGITAL_SIGNATURE);
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dd::SelectListRow(dialog, IDC_SELECT_LIST, 1));
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListSelection(dialog, IDC_SELECT_LIST) == 1; }));
  ASSERT_TRUE(dd::Click(dialog, 1));
  ASSERT_EQ(Finish(), 0);
  EXPECT_EQ(CommonName(chosen), "Due");

  // The pick is a position among whatever the next request finds.
  EXPECT_EQ(Choose(KEY_USAGE_ANY), 0);
  EXPECT_EQ(CommonName(chosen), "Due");
  // Only Due and Tre allow nonRepudiation, and row 1 among them is Tre.
  EXPECT_EQ(Choose(KU_NON_REPUDIATION), 0);
  EXPECT_EQ(CommonName(chosen), "Tre");

  Locked([](CSecurityCore& c) { return c.Logout(); });
  // dir / "token" is the folder OpenSession filled, so this is a new session on the same keys.
  ASSERT_EQ(Login(0, "LT_PSE_A", (dir / "token").c_str(), "1234"), 0);
  BeginChoice(KU_DIGITAL_SIGNATURE);
  dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog) << "after a new login the chooser asks again";
  // Cancelling leaves this session with no remembered row.
  ASSERT_TRUE(dd::Click(dialog, 2));
  EXPECT_EQ(Finish(), 1);
}

TEST_F(KeyChooserTest, ASilentChoiceTakesTheFirstKeyAndShowsNothing) {
  OpenSession([](TokenFolder& token) {
    token.Add({"Uno", "digitalSignature", ""});
    token.Add({"Due", "digitalSignature", ""});
  });
  EXPECT_EQ(Choose(KU_DIGITAL_SIGNATURE, 1), 0);
  EXPECT_EQ(CommonName(chosen), "Uno");
  // A silent choice takes row 0 without storing it as the session's pick.
  EXPECT_EQ(RememberedKeyChoice(), -1);
  // With wantKey false no certificate pointer is passed, and the silent choice still succeeds.
  BeginChoice(KU_DIGITAL_SIGNATURE, false, 1);
  EXPECT_EQ(Finish(5s), 0);
  // An engine that is not there.
  EXPECT_EQ(SelectUserKey(nullptr, "NO_SUCH_ENGINE", 0, KEY_USAGE_ANY, nullptr, nullptr, &chosen, nullptr, 1), 1);
}

TEST_F(KeyChooserTest, TheListOfUserCertificatesIsForLookingOnly) {
  OpenSession([](TokenFolder& token) { token.Add({"Uno", "digitalSignature", ""}); });
  Begin([](CSecurityCore& c) {
    c.ViewUserCertsList();
    return 0;
  });
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog) << "shown even for one key";
  EXPECT_EQ(dd::Title(dialog), "Elenco Certificati Utente");
  EXPECT_EQ(dd::Text(dialog, IDC_SELECT_PROMPT), "Doppio Click per dettagli");
  EXPECT_EQ(dd::ListItems(dialog, IDC_SELECT_LIST), (Lines{"Chiave n.1 tipo:,Firma Digitale  utilizzo:Uso non specificato"}));
  // Closing the view returns 0.
  ASSERT_TRUE(dd::Click(dialog, 1));
  EXPECT_EQ(Finish(), 0);
  // Only looking at the list leaves the remembered choice unset.
  EXPECT_EQ(RememberedKeyChoice(), -1);
}

TEST_F(KeyChooserTest, AKeyWithoutKeyUsageIsListedWithEveryUsage) {
  OpenSession([](TokenFolder& token) { token.Add({"Senza usi", "", "emailProtection"}); });
  Begin([](CSecurityCore& c) {
    c.ViewUserCertsList();
    return 0;
  });
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  // A key with no keyUsage extension is shown with all three types, next to its one extended
  // usage.
  EXPECT_EQ(dd::ListItems(dialog, IDC_SELECT_LIST),
            (Lines{"Chiave n.1 tipo:,Firma Digitale,Firma Qualificata,Cifra  utilizzo:Posta Elettronica"}));
  ASSERT_TRUE(dd::Click(dialog, 1));
  EXPECT_EQ(Finish(), 0);
}

TEST_F(KeyChooserTest, ADoubleClickShowsTheKeysCertificateAndKeepsTheListOpen) {
  OpenSession([](TokenFolder& token) {
    token.Add({"Uno", "digitalSignature", ""});
    token.Add({"Due", "digitalSignature", ""});
  });
  BeginChoice(KU_DIGITAL_SIGNATURE);
  dd::Dialog list = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(list);
  // Row 1 is the second key, so the view must show Due.
  DoubleClick(list, 1);
  dd::Dialog view = dd::WaitForDialog(CERTIFICATE_DIALOG_NAME);
  ASSERT_TRUE(view);
  EXPECT_EQ(dd::Title(view), "Certificato");
  EXPECT_EQ(dd::Text(view, IDC_CERT_SUBJECT), "C = IT, CN = Due");
  EXPECT_NE(dd::Text(view, IDC_CERT_ISSUER).find("Lumadex Test CA"), std::string::npos);
  EXPECT_NE(dd::Text(view, IDC_CERT_DETAILS).find("Digital Signature"), std::string::npos);
  ASSERT_TRUE(dd::Click(view, 1));
  ASSERT_TRUE(dd::WaitForClosed(view));
  // Closing the view brings back the same list, still visible and still waiting for an answer.
  EXPECT_TRUE(dd::WaitUntil([&] { return list && list->isVisible(); }));
  ASSERT_TRUE(dd::Click(list, 2));
  // Cancelling the list after the view returns 1 and picks nothing.
  EXPECT_EQ(Finish(), 1);
}

TEST_F(KeyChooserTest, InAPlainListADoubleClickChooses) {
  Start();
  Begin([](CSecurityCore&) { return SelectFromList(nullptr, "Titolo", "Scegli", "uno;due;coda", SELECT_LIST_PLAIN, nullptr); });
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  // The items are split on ';', so "uno;due;coda" yields two lines.
  EXPECT_EQ(dd::ListItems(dialog, IDC_SELECT_LIST), (Lines{"uno", "due"})) << "text after the last ';' is no line";
  DoubleClick(dialog, 1);
  // In a plain list the double click itself closes the dialog, and the call returns 1 with no
  // button pressed.
  EXPECT_EQ(Finish(), 1);
}

TEST_F(KeyChooserTest, TheListTakesItsTextsFromTheLocalisedFileByPrefixAndControlNumber) {
  const std::string texts = dir / "VtrCoreLocRes.cfg";
  // Only the BASE_CONF section is read, which the test checks through button 2: it reads
  // "Rinuncia", not the ALTRO entry for the same key. The key with a trailing x is not taken, and
  // the entry for 1006 is overwritten by the caller's prompt.
  std::ofstream(texts, std::ios::binary) << "[ALTRO]\r\nIDD_SELECTFROMLIST_2=Di un'altra sezione\r\n"
                                         << "[BASE_CONF]\r\nidd_selectfromlist_1=S\xC3\xAC, procedi\r\n"
                                         << "IDD_SELECTFROMLIST_2=Rinuncia\r\nIDD_SELECTFROMLIST_2x=Ignorato\r\n"
                                         << "IDD_SELECTFROMLIST_1009=\r\nIDD_SELECTFROMLIST_1006=Coperto dal prompt\r\n";
  // The variable is set before Start and the dialog are created, and it is removed at the end so
  // later tests do not read this file.
  setenv("LUMADEX_LOCRES_FILE", texts.c_str(), 1);
  Start();
  Begin([](CSecurityCore&) { return SelectFromList(nullptr, "Titolo", "Scegli", "uno;", SELECT_LIST_PLAIN, nullptr); });
  dd::Dialog dialog = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dd::Text(dialog, 1), "S\xC3\xAC, procedi");  // the prefix compared without case
  EXPECT_EQ(dd::Text(dialog, 2), "Rinuncia");
  // The caller's title and prompt come after the file's texts.
  EXPECT_EQ(dd::Title(dialog), "Titolo");
  EXPECT_EQ(dd::Text(dialog, IDC_SELECT_PROMPT), "Scegli");
  EXPECT_EQ(dd::ListItems(dialog, IDC_SELECT_LIST), Lines{"uno"});
  ASSERT_TRUE(dd::Click(dialog, 2));
  // Button 2 makes this plain list return -1.
  EXPECT_EQ(Finish(), -1);
  unsetenv("LUMADEX_LOCRES_FILE");
}

}  // namespace
}  // namespace logintest
