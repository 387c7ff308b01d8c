// Sessions on PKCS#12 files: what opens, what each failure answers, what a session hands out.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>

#include "engines/common/CertUtil.h"
#include "engines/p12/P12Codes.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/P12RsaMethod.h"
#include "engines/p12/tests/P12TestSupport.h"

namespace p12test {
namespace {

// Fixture adding nothing to P12EngineTest.
class P12SessionTest : public P12EngineTest {};

// The three forms `openssl pkcs12 -export` writes: today's (PBES2 with AES), -legacy (RC2-40 and
// 3DES) and the 3DES form of older programs.
const char* const FORMS[] = {"signer.p12", "signer.rc2.p12", "signer.legacy.p12"};

TEST_F(P12SessionTest, EachFormOpensWithItsPasswordOnlyAndGivesKeyAndChain) {
  X509* expected = LoadCert(Pki().CertPem("signer"));
  X509* ca = LoadCert(Pki().CertPem("ca"));
  for (const char* form : FORMS) {
    SCOPED_TRACE(form);
    std::string file = Fixture(form);
    int session = -1;
    // The wrong password is tried first on each form and refused.
    EXPECT_EQ(Open(file, "sbagliata", &session), P12_WRONG_PASSWORD);
    ASSERT_EQ(Open(file, PASSWORD, &session), 0);

    int count = 0;
    STACK_OF(X509)* certs = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // One end-entity certificate in certs, and the CA alone in chain.
    ASSERT_EQ(pse->GetCertList(session, &count, &certs, &chain), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(certs, 0), expected), 0);
    ASSERT_EQ(sk_X509_num(chain), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), ca), 0);
    // The extensions are decoded, so that callers read the key usage straight away.
    EXPECT_NE(X509_get_extension_flags(sk_X509_value(certs, 0)) & EXFLAG_SET, 0u);

    // Login on an open session checks the password against the file again.
    EXPECT_EQ(pse->Login(session, 0, PASSWORD), 0);
    EXPECT_EQ(pse->Login(session, 0, "sbagliata"), P12_WRONG_PASSWORD);
    EXPECT_EQ(pse->CloseSession(session), 0);
    // After closing, the session's id is unknown.
    EXPECT_EQ(pse->GetCertList(session, &count, &certs, &chain), P12_UNKNOWN_SESSION);
  }
  X509_free(expected);
  X509_free(ca);
}

TEST_F(P12SessionTest, FilesThatAreNotWholePkcs12GiveTheEngineCodes) {
  std::string good = ReadFile(Pki().P12("signer"));
  struct Case {
    const char* name;
    std::string content;
    std::vector<int> expected;
  } cases[] = {
      {"empty", "", {P12_NOT_PKCS12}},
      {"truncated", good.substr(0, good.size() / 2), {P12_NOT_PKCS12}},
      {"certificate", ReadFile(Pki().CertDer("signer")), {P12_NOT_PKCS12}},
      {"pem text", ReadFile(Pki().CertPem("signer")), {P12_NOT_PKCS12}},
      // A flipped byte fails the MAC, unless it breaks the DER itself.
      {"damaged", [&] {
         std::string damaged = good;
         damaged[damaged.size() / 2] ^= 0x55;
         return damaged;
       }(), {P12_WRONG_PASSWORD, P12_NOT_PKCS12}},
      {"content without bags", MakeUnreadablePkcs12(PASSWORD), {P12_CONTENTS_UNREADABLE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir / (std::string(c.name) + ".p12");
    WriteFile(file, c.content);
    int session = -1;
    int rc = Open(file, PASSWORD, &session);
    // rc must be one of the case's codes. It is printed when it is not.
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), rc), c.expected.end()) << rc;
    // A failed open never writes to the file.
    EXPECT_EQ(ReadFile(file), c.content) << "the file was changed";
  }
  int session = -1;
  // A missing file and a folder both answer P12_CANNOT_OPEN.
  EXPECT_EQ(Open(dir / "missing.p12", PASSWORD, &session), P12_CANNOT_OPEN);
  EXPECT_EQ(Open(dir.path, PASSWORD, &session), P12_CANNOT_OPEN);
}

TEST_F(P12SessionTest, CraftedIterationCountsAreRefusedBeforeTheyRun) {
  // A store with a shrouded key bag and a certificate bag sharing the local key id "k1".
  const std::string made = MakePkcs12({{Bag::SHROUDED_KEY, "signer", "k1"}, {Bag::CERT, "signer", "k1", true}}, PASSWORD);
  // 2^31 - 1, the largest value a signed 32-bit count can hold.
  const long HUGE_COUNT = 2147483647;  // hours of key derivation, were it run
  struct Case {
    const char* name;
    long keyIterations, safeIterations;
  } cases[] = {{"key bag", HUGE_COUNT, 0}, {"certificate safe", 0, HUGE_COUNT}, {"both", HUGE_COUNT, HUGE_COUNT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "lento.p12";
    WriteFile(file, WithIterations(made, PASSWORD, c.keyIterations, c.safeIterations, true));
    int session = -1;
    // Any refusing code will do. That the test ends at all shows the count was refused before the
    // derivation ran.
    EXPECT_NE(Open(file, PASSWORD, &session), 0);
  }
}

TEST_F(P12SessionTest, WithoutAMacThePasswordMustDecryptTheKey) {
  const std::string file = dir / "senza-mac.p12";
  WriteFile(file, WithIterations(MakePkcs12({{Bag::SHROUDED_KEY, "signer", "k1"}, {Bag::CERT, "signer", "k1"}}, PASSWORD),
                                 PASSWORD, 0, 0, false));
  int session = -1;
  EXPECT_EQ(Open(file, "sbagliata", &session), P12_WRONG_PASSWORD);
  EXPECT_EQ(Open(file, PASSWORD, &session), 0);
}

TEST_F(P12SessionTest, RequiredSubjectIsComparedWithoutCase) {
  std::string file = Fixture("signer.p12");
  X509* cert = LoadCert(Pki().CertPem("signer"));
  char subject[1024];
  X509NameToDN(X509_get_subject_name(cert), subject, sizeof subject);
  X509_free(cert);
  std::string upper = subject;
  // Only ASCII letters are raised, and every other byte stays as it was.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  int session = -1;
  // The fourth argument is the required subject. Matching ignores case, a different subject
  // answers P12_SUBJECT_MISMATCH, and an empty one requires nothing.
  EXPECT_EQ(Open(file, PASSWORD, &session, upper.c_str()), 0);
  EXPECT_EQ(Open(file, PASSWORD, &session, "CN=Qualcun Altro, O=Lumadex Test, C=IT"), P12_SUBJECT_MISMATCH);
  EXPECT_EQ(Open(file, PASSWORD, &session, ""), 0);
}

// A session stands while its file holds the bytes it read: another store saved at its name (a
// renewed certificate, under the same password) or none there is no longer the session's, and a
// renewal on it answers so, whatever its password does on the file there.
TEST_F(P12SessionTest, ASessionStandsWhileItsFileHoldsWhatItRead) {
  const struct {
    const char* what;
    const char* savedOver;  // the PKI's file saved at the session's name; null: none
    bool removed;
    int code;
    const char* password;  // the login's; null: the file's own
    int login;             // what the login answers
  } rows[] = {
      {"the file as it was", nullptr, false, 0, nullptr, 0},
      {"the file as it was, another password", nullptr, false, 0, "sbagliata", P12_WRONG_PASSWORD},
      {"the same bytes saved again", "signer.p12", false, 0, nullptr, 0},
      {"another store saved at its name", "expiring.p12", false, P12_UNKNOWN_SESSION, nullptr, P12_UNKNOWN_SESSION},
      {"another store saved at its name, a password it does not take", "expiring.p12", false, P12_UNKNOWN_SESSION,
       "sbagliata", P12_UNKNOWN_SESSION},
      {"the file removed", nullptr, true, P12_UNKNOWN_SESSION, nullptr, P12_UNKNOWN_SESSION},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = Fixture("signer.p12");
    int session = -1;
    ASSERT_EQ(Open(file, PASSWORD, &session), 0);
    if (row.savedOver) {
      // Copying beside the file and renaming replaces the name at once with a new file, as a
      // program saving a store would.
      std::filesystem::copy_file(Pki().File(row.savedOver), file + ".nuovo");
      std::filesystem::rename(file + ".nuovo", file);
    }
    if (row.removed) std::filesystem::remove(file);
    EXPECT_EQ(pse->SessionStands(session), row.code);
    EXPECT_EQ(pse->Login(session, 0, row.password ? row.password : PASSWORD), row.login);
    EXPECT_EQ(pse->CloseSession(session), 0);
    // Removed so that each row starts from a fresh fixture.
    std::filesystem::remove(file);
  }
  // An id never handed out does not stand.
  EXPECT_EQ(pse->SessionStands(12345), P12_UNKNOWN_SESSION);
  // The log records why a session no longer stands.
  EXPECT_TRUE(LogContains("non e' piu' quello aperto dalla sessione"));
}

TEST_F(P12SessionTest, StorageInfoNamesTheFileButNotThePassword) {
  std::string file = Fixture("signer.p12");
  int session = -1;
  ASSERT_EQ(Open(file, PASSWORD, &session), 0);
  int kind = 0;
  const char* storedFile = nullptr;
  const char* storedPassword = nullptr;
  // GetStorageInfo takes each output as an intptr_t holding the address of the variable to fill.
  ASSERT_EQ(pse->GetStorageInfo(session, reinterpret_cast<intptr_t>(&kind), reinterpret_cast<intptr_t>(&storedFile),
                                reinterpret_cast<intptr_t>(&storedPassword)),
            0);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(std::string(storedFile), file);
  ASSERT_NE(storedPassword, nullptr);
  // The password comes back as an empty string, not null and not the real one.
  EXPECT_STREQ(storedPassword, "");
  // With an unknown session, zero for every output is accepted.
  EXPECT_EQ(pse->GetStorageInfo(session + 100, 0, 0, 0), P12_UNKNOWN_SESSION);
}

TEST_F(P12SessionTest, PasswordsNeverReachTheLog) {
  std::string file = Fixture("signer.p12");
  int session = -1;
  ASSERT_EQ(Open(file, PASSWORD, &session), 0);
  EXPECT_EQ(Open(file, "sbagliata", &session), P12_WRONG_PASSWORD);
  EXPECT_EQ(pse->Login(session, 0, PASSWORD), 0);
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 0, PASSWORD, "segreta789"); }), 0);

  // Log lines read as a number, the answer code and the text. The failed open ends with code
  // 11103.
  EXPECT_TRUE(LogContains("3/0/P12Plugin start p12_open_engine_session p12file=" + file));
  EXPECT_TRUE(LogContains("1/11103/P12Plugin end p12_open_engine_session"));
  EXPECT_TRUE(LogContains("3/0/P12Plugin end p12_change_pwd type=0"));
  // No line of the log holds any of the three passwords used above.
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    EXPECT_EQ(line.find("sbagliata"), std::string::npos) << line;
    EXPECT_EQ(line.find("segreta789"), std::string::npos) << line;
  }
}

TEST_F(P12SessionTest, TableEntriesForWhatTheEngineDoesNotOffer) {
  // Starts as a non-null value, so a null written by the call can be seen.
  char* name = reinterpret_cast<char*>(1);
  const char* const expected[] = {"Login", "Logout", "Cambio pin", nullptr, nullptr, "CertProp"};
  for (int i = 0; i < 6; ++i) {
    // Every index answers 6, the table's size. Indices 3 and 4 give null names.
    EXPECT_EQ(pse->GetOperationName(0, i, &name), 6);
    if (expected[i])
      EXPECT_STREQ(name, expected[i]);
    else
      EXPECT_EQ(name, nullptr);
  }
  // Index 6, past the table, still answers 6, even with a null output.
  EXPECT_EQ(pse->GetOperationName(0, 6, nullptr), 6);

  int session = -1;
  ASSERT_EQ(Open(Fixture("signer.p12"), PASSWORD, &session), 0);
  // Only change type 0 is offered, so 1 and 2 answer P12_NOT_SUPPORTED.
  EXPECT_EQ(pse->ChangePwd(session, 1, PASSWORD, "nuova456"), P12_NOT_SUPPORTED);
  EXPECT_EQ(pse->ChangePwd(session, 2, PASSWORD, "nuova456"), P12_NOT_SUPPORTED);
  EXPECT_EQ(pse->ChangePwd(session + 100, 0, PASSWORD, "nuova456"), P12_UNKNOWN_SESSION);
  EXPECT_EQ(pse->Login(session + 100, 0, PASSWORD), P12_UNKNOWN_SESSION);
  EXPECT_EQ(pse->SetNotify(session, 0), 0);
  // Closing an unknown session answers 1, not P12_UNKNOWN_SESSION.
  EXPECT_EQ(pse->CloseSession(session + 100), 1);
  // The table's RSA method is the one P12RsaMethod returns.
  EXPECT_EQ(pse->RsaMethod, P12RsaMethod());
}

TEST_F(P12SessionTest, DescriptorAndSettingsBeforeInit) {
  EXPECT_STREQ(engine->name, "P12_ENGINE");
  EXPECT_STREQ(engine->description, "Storage su file chiavi e certificati di tipo p12 o pfx");
  EXPECT_STREQ(engine->number, "02");
  EXPECT_EQ(engine->category, ENGINE_CAT_PSE);
  EXPECT_STREQ(engine->GetPropertyPage()->title, "PKCS12 Plugin Parameters");
  // Disabled by default, and known to be so without Init.
  engine->Finalize();
  // After Finalize, IsEnabled answers 0, and it follows p12Settings.enabled with no Init in
  // between.
  EXPECT_EQ(engine->IsEnabled(), 0);
  p12Settings.enabled = 1;
  EXPECT_EQ(engine->IsEnabled(), 1);
  ASSERT_EQ(engine->Init(), 0);
}

}  // namespace
}  // namespace p12test
