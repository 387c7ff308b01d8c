// Private-key operations on the token through the engine's RSA method, with the key object the
// library makes: CMS signatures that `openssl cms -verify` accepts, the confirmation before a
// qualified signature, envelopes made by `openssl cms -encrypt`, and keys that are gone.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <future>

#include "engines/common/TokenFailure.h"
#include "engines/p11/P11Codes.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Slots.h"
#include "engines/p11/tests/P11TestSupport.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace p11test {
namespace {

namespace dd = dialogdriver;
constexpr int IDCANCEL = 2;
constexpr const char* DATA = "Documento da firmare sul token\n";
constexpr const char* CONFIRM_CAPTION = "SmartCard Conferma Firma qualificata";

class P11SignTest : public P11EngineTest {
 protected:
  void SetUp() override {
    P11EngineTest::SetUp();
    if (HasFatalFailure()) return;
    MakeCardToken("alpha");
    WriteIni("HSM0=" + ModuleName(SoftHsmTokens::MODULE) + "\n");
  }

  // Opens the session with the PIN typed in the dialog; the certificate of kind.
  X509* OpenTyped(const std::string& kind) {
    int session = -1;
    auto opened = OpenAsync(nullptr, "HSM0 alpha", &session);
    EXPECT_TRUE(AnswerPinDialog("SmartCard Login", PIN));
    EXPECT_EQ(opened.get(), 0);
    return CertOf(session, kind);
  }

  // The signature of DATA by the certificate's key, on a thread of its own.
  std::future<std::string> SignAsync(X509* cert) {
    return std::async(std::launch::async, [this, cert] { return SignWith(pse, cert, DATA); });
  }

  // Signs where no dialog may open.
  std::string SignWithoutDialog(X509* cert) { return p11test::SignWithoutDialog(pse, cert, DATA); }
};

TEST_F(P11SignTest, ADigitalSignatureVerifiesWithOpenssl) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  X509* cert = CertOf(session, "signer");
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(cert), DATA, dir.path));
}

TEST_F(P11SignTest, AQualifiedSignatureConfirmsTheTypedPinFirst) {
  X509* cert = OpenTyped("qualified");
  ASSERT_NE(cert, nullptr);
  auto signature = SignAsync(cert);
  dd::Dialog d = dd::WaitForDialog(CONFIRM_CAPTION);
  ASSERT_TRUE(d);
  EXPECT_NE(dd::Text(d, 1002).find("conferma la volontà di generare la firma"), std::string::npos);
  ASSERT_TRUE(AnswerPinDialog(CONFIRM_CAPTION, "9999", "Inserisci il pin della smartcard"));
  ASSERT_TRUE(AnswerPinDialog(CONFIRM_CAPTION, PIN, "Pin Errato! Riprova"));
  EXPECT_TRUE(OpensslVerifies(signature.get(), DATA, dir.path));
  // The login after the signature found the key again: the next one is confirmed and made too.
  signature = SignAsync(cert);
  ASSERT_TRUE(AnswerPinDialog(CONFIRM_CAPTION, PIN));
  EXPECT_TRUE(OpensslVerifies(signature.get(), DATA, dir.path));
}

TEST_F(P11SignTest, CancellingTheConfirmationSignsNothing) {
  X509* cert = OpenTyped("qualified");
  ASSERT_NE(cert, nullptr);
  auto signature = SignAsync(cert);
  dd::Dialog d = dd::WaitForDialog(CONFIRM_CAPTION);
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  EXPECT_TRUE(signature.get().empty());
}

TEST_F(P11SignTest, AGivenPinOrTheSettingOffSignsQualifiedWithoutConfirmation) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  X509* cert = CertOf(session, "qualified");
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(cert), DATA, dir.path));
  ASSERT_EQ(pse->CloseSession(session), 0);

  p11Settings.enabledNR = 0;
  cert = OpenTyped("qualified");
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(cert), DATA, dir.path));
}

TEST_F(P11SignTest, ALapsedTypedLoginAsksThePinAgainBeforeSigning) {
  p11Settings.loginTimeout = 60;
  X509* cert = OpenTyped("signer");
  ASSERT_NE(cert, nullptr);
  {
    SlotLock lock = LockSlots();
    for (int i = 0; i < P11_MAX_SLOTS; ++i) SlotAt(i).lastUse -= 3600;
  }
  auto signature = SignAsync(cert);
  // The PIN the token last took is asked again; nothing goes to the token.
  ASSERT_TRUE(AnswerPinDialog("SmartCard Login (Timeout)", "9999", "Inserisci il pin della smartcard"));
  ASSERT_TRUE(AnswerPinDialog("SmartCard Login (Timeout)", PIN, "Pin Errato! Riprova"));
  EXPECT_TRUE(OpensslVerifies(signature.get(), DATA, dir.path));
}

TEST_F(P11SignTest, AnEnvelopeForTheTokenCertificateIsOpenedOnTheToken) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  const std::string envelope = OpensslEnvelope(Pki().CertPem("encrypt"), DATA, dir.path);
  ASSERT_FALSE(envelope.empty());
  X509* recipient = CertOf(session, "encrypt");
  X509* other = CertOf(session, "signer");
  ASSERT_TRUE(recipient && other);
  EVP_PKEY* key = TokenKey(pse, recipient);
  EVP_PKEY* wrongKey = TokenKey(pse, other);
  std::string content;
  EXPECT_TRUE(CmsDecrypt(envelope, recipient, key, &content));
  EXPECT_EQ(content, DATA);
  // The token refuses a key that the envelope was not made for: an error, never garbage.
  content.clear();
  EXPECT_FALSE(CmsDecrypt(envelope, other, wrongKey, &content));
  EXPECT_TRUE(content.empty());
  EVP_PKEY_free(key);
  EVP_PKEY_free(wrongKey);
}

TEST_F(P11SignTest, RawPrivateOperationsTakeOnlyPkcs1Padding) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  X509* cert = CertOf(session, "signer");
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* key = TokenKey(pse, cert);
  const unsigned char block[36] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int padding : {RSA_PKCS1_PADDING, RSA_NO_PADDING, RSA_PKCS1_PSS_PADDING}) {
    SCOPED_TRACE(padding);
    unsigned char signature[512];
    size_t length = sizeof signature;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    int set = EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    int signedOk = set > 0 ? EVP_PKEY_sign(ctx, signature, &length, block, sizeof block) : 0;
    EVP_PKEY_CTX_free(ctx);
    if (padding != RSA_PKCS1_PADDING) {
      EXPECT_NE(signedOk, 1);
      continue;
    }
    ASSERT_EQ(signedOk, 1);
    // What the token signed comes back from the certificate's public key.
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
    unsigned char recovered[512];
    size_t recoveredLength = sizeof recovered;
    ASSERT_EQ(EVP_PKEY_verify_recover_init(verify), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_verify_recover(verify, recovered, &recoveredLength, signature, length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(recovered), recoveredLength),
              std::string(reinterpret_cast<const char*>(block), sizeof block));
    EVP_PKEY_CTX_free(verify);
  }
  EVP_PKEY_free(key);
}

// Another part of the process that uses the same module may close the token's sessions under the
// engine: the signature or decryption then fails saying so (as for a re-initialised token whose
// keys are gone), and the next use of the slot logs in again, asking for the PIN, which went with
// the session.
TEST_F(P11SignTest, AClosedTokenSessionIsToldAndTheNextUseLogsInAgain) {
  const std::string envelope = OpensslEnvelope(Pki().CertPem("encrypt"), DATA, dir.path);
  ASSERT_FALSE(envelope.empty());
  auto use = [&](const char* kind, X509* cert) {
    if (std::string(kind) == "signer") return OpensslVerifies(SignWith(pse, cert, DATA), DATA, dir.path);
    EVP_PKEY* key = TokenKey(pse, cert);
    std::string content;
    const bool opened = CmsDecrypt(envelope, cert, key, &content) && content == DATA;
    EVP_PKEY_free(key);
    return opened;
  };
  for (const char* kind : {"signer", "encrypt"}) {
    SCOPED_TRACE(kind);
    int session = -1;
    ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
    X509* cert = CertOf(session, kind);
    ASSERT_NE(cert, nullptr);
    {
      SlotLock lock = LockSlots();
      for (int i = 0; i < P11_MAX_SLOTS; ++i)
        if (SlotAt(i).state == SLOT_READY) SlotAt(i).functions->C_CloseAllSessions(SlotAt(i).moduleSlotId);
    }
    bool used = true;
    int code = 0;
    WithoutDialog([&] {
      used = use(kind, cert);
      code = TakeTokenFailure();
      return 0;
    });
    EXPECT_FALSE(used);
    EXPECT_EQ(code, P11_SESSION_LOST);

    int count = 0;
    auto listed = std::async(std::launch::async, [&] { return pse->GetCertList(session, &count, nullptr, nullptr); });
    ASSERT_TRUE(AnswerPinDialog("SmartCard Login", PIN));
    EXPECT_EQ(listed.get(), 0);
    cert = CertOf(session, kind);
    ASSERT_NE(cert, nullptr);
    WithoutDialog([&] {
      used = use(kind, cert);
      return 0;
    });
    EXPECT_TRUE(used);
    EXPECT_EQ(pse->CloseSession(session), 0);
  }
}

TEST_F(P11SignTest, AKeyWhoseSessionClosedSignsNothing) {
  int session = -1;
  ASSERT_EQ(Open(PIN, "HSM0 alpha", &session), 0);
  X509* cert = X509_dup(CertOf(session, "signer"));
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* key = TokenKey(pse, CertOf(session, "signer"));
  ASSERT_EQ(pse->CloseSession(session), 0);
  EXPECT_TRUE(CmsSign(cert, key, DATA).empty());
  EVP_PKEY_free(key);
  X509_free(cert);
}

}  // namespace
}  // namespace p11test
