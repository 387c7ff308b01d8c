// The key object of a token's certificate: private operations go through the engine's RSA
// method, and what it signs verifies with the certificate.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "library/core/KeyChooser.h"
#include "library/core/TokenKeyAdapter.h"
#include "library/core/tests/LoginTestFixture.h"
#include "testing/TestPki.h"

namespace logintest {
namespace {

using Bytes = std::vector<unsigned char>;
using lumadex::testsupport::SharedTestPki;

// Deleter for Key, so the EVP_PKEY that SessionKeyObject returns is freed even when an ASSERT
// leaves the test early.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The message that every signature in this file covers; the CMS test also compares its verified
// content with it.
const std::string DATA = "Documento da firmare";

// Two-pass EVP_DigestSign over DATA with SHA-256. The first call, with a null buffer, only reports
// the maximum length; the second writes the signature. The padding is set on the key context that
// EVP_DigestSignInit creates, so it must come after the init. Any failing step yields false, and
// the context is freed on every path.
bool Sign(EVP_PKEY* key, int padding, Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t length = 0;
  bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, padding) > 0 &&
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(DATA.data()), DATA.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(DATA.data()),
                        DATA.size()) == 1;
    // The second call sets length to the bytes actually written, which may be fewer than the bound
    // from the first call.
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Mirrors Sign with the same digest and padding. A bad signature and a failed setup both give
// false, so callers cannot tell them apart.
bool Verify(EVP_PKEY* key, int padding, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, padding) > 0 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(DATA.data()),
                             DATA.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Encrypts with the key's default padding and no engine involvement. It returns an empty vector if
// either pass fails, because length is zeroed before the final resize.
Bytes Encrypt(EVP_PKEY* key, const std::string& text) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  Bytes out;
  if (EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
    out.resize(length);
    if (EVP_PKEY_encrypt(ctx, out.data(), &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
      length = 0;
    out.resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The plain text, or null when decryption failed.
std::unique_ptr<std::string> Decrypt(EVP_PKEY* key, const Bytes& cipher) {
  // On input, length is the buffer's capacity; on output it is the length of the plain text. The
  // 512 bytes fit the output of an RSA key up to 4096 bits.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::unique_ptr<std::string> plain;
  unsigned char out[512];
  size_t length = sizeof out;
  if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out, &length, cipher.data(), cipher.size()) == 1)
    plain = std::make_unique<std::string>(reinterpret_cast<char*>(out), length);
  EVP_PKEY_CTX_free(ctx);
  return plain;
}

// Before each test, this fixture installs the lt_pse_a test engine and starts the session with it;
// Open then logs in and picks the certificate whose key is tested.
class TokenKeyAdapterTest : public LoginFixture {
 protected:
  X509* cert = nullptr;  // the engine's

  // Install must come after the base SetUp, which creates the plugins folder. It must also come
  // before Start, so the engine is already in that folder when the session starts.
  void SetUp() override {
    LoginFixture::SetUp();
    Install("lt_pse_a");
    Start();
  }

  // Logs into a new token folder that holds the test PKI's signer, optionally made to refuse its
  // key. It then has SelectUserKey fill cert under the session lock. The final Take drops the
  // journal lines of login and selection, so each test sees only the lines of its own key
  // operations.
  void Open(bool refuse = false) {
    TokenFolder token = Token("token");
    token.AddPki("signer");
    if (refuse) token.Refuse();
    ASSERT_EQ(Login(0, "LT_PSE_A", token.Path().c_str(), "1234"), 0);
    ASSERT_EQ(Locked([this](CSecurityCore& c) {
                return SelectUserKey(nullptr, c.engineName, c.session, KEY_USAGE_ANY, nullptr, nullptr, &cert,
                                     nullptr, 1);
              }),
              0);
    journal.Take();
  }
};

TEST_F(TokenKeyAdapterTest, SignaturesRunThroughTheEnginesMethodAndVerifyWithTheCertificate) {
  Open();
  Key key(SessionKeyObject("LT_PSE_A", cert));
  ASSERT_TRUE(key);
  // Pairs a padding with the single journal line that a signature with it must produce.
  struct Case {
    int padding;
    const char* operation;
  };
  // PKCS#1 v1.5 reaches the method's sign; PSS pads first and reaches its raw private encryption.
  for (Case c : {Case{RSA_PKCS1_PADDING, "lt_pse_a RsaSign ref=1"}, Case{RSA_PKCS1_PSS_PADDING, "lt_pse_a RsaPrivateEncrypt ref=1"}}) {
    SCOPED_TRACE(c.operation);
    Bytes signature;
    ASSERT_TRUE(Sign(key.get(), c.padding, signature));
    EXPECT_TRUE(Verify(X509_get0_pubkey(cert), c.padding, signature));
    // Exactly one line is expected per signature, so the engine is reached once and nothing else
    // is called.
    EXPECT_EQ(journal.Take(), (Lines{c.operation}));
  }
}

TEST_F(TokenKeyAdapterTest, DecryptionRunsThroughTheEnginesMethod) {
  Open();
  Key key(SessionKeyObject("LT_PSE_A", cert));
  ASSERT_TRUE(key);
  // Encryption uses the certificate's public key in plain OpenSSL, so the only journal line must
  // come from the decryption.
  Bytes cipher = Encrypt(X509_get0_pubkey(cert), "chiave di sessione");
  ASSERT_FALSE(cipher.empty());
  auto plain = Decrypt(key.get(), cipher);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "chiave di sessione");
  EXPECT_EQ(journal.Take(), (Lines{"lt_pse_a RsaPrivateDecrypt ref=1"}));
}

// CMS_BINARY keeps the content bytes unchanged on signing and verifying, so the extracted content
// can be compared byte for byte with DATA.
TEST_F(TokenKeyAdapterTest, ACmsSignatureMadeWithTheKeyObjectVerifies) {
  Open();
  Key key(SessionKeyObject("LT_PSE_A", cert));
  ASSERT_TRUE(key);
  BIO* in = BIO_new_mem_buf(DATA.data(), static_cast<int>(DATA.size()));
  CMS_ContentInfo* cms = CMS_sign(cert, key.get(), nullptr, in, CMS_BINARY);
  BIO_free(in);
  ASSERT_NE(cms, nullptr);

  X509_STORE* store = X509_STORE_new();
  // The test PKI's CA is the only trust anchor, so CMS_verify also checks the signer's chain up to
  // it.
  X509_STORE_load_file(store, SharedTestPki().CertPem("ca").c_str());
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY), 1);
  char* content = nullptr;
  long length = BIO_get_mem_data(out, &content);
  EXPECT_EQ(std::string(content, static_cast<size_t>(length)), DATA);
  BIO_free(out);
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
}

// The key object is still built from the certificate; only its private operations must fail rather
// than return bytes.
TEST_F(TokenKeyAdapterTest, ARefusedKeyFailsInsteadOfAnsweringSomething) {
  Open(true);
  Key key(SessionKeyObject("LT_PSE_A", cert));
  ASSERT_TRUE(key);
  Bytes signature;
  EXPECT_FALSE(Sign(key.get(), RSA_PKCS1_PADDING, signature));
  EXPECT_FALSE(Decrypt(key.get(), Encrypt(X509_get0_pubkey(cert), "chiave di sessione")));
}

TEST_F(TokenKeyAdapterTest, TheKeyObjectIsTheCertificatesPublicKey) {
  Open();
  Key key(SessionKeyObject("LT_PSE_A", cert));
  ASSERT_TRUE(key);
  // EVP_PKEY_eq returns 1 when the public parts match. Both factories return null when given a
  // null certificate or a null method.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert)), 1);
  EXPECT_EQ(TokenKeyFromCertificate(cert, nullptr), nullptr);
  EXPECT_EQ(SessionKeyObject("LT_PSE_A", nullptr), nullptr);
}

// An unknown engine name still yields a key object equal to the public key, but without the
// engine's RSA method it has no way to sign.
TEST_F(TokenKeyAdapterTest, WithoutTheEnginesMethodTheKeyObjectSignsNothing) {
  Open();
  Key plain(SessionKeyObject("NO_SUCH_ENGINE", cert));
  ASSERT_TRUE(plain);
  EXPECT_EQ(EVP_PKEY_eq(plain.get(), X509_get0_pubkey(cert)), 1);
  Bytes signature;
  EXPECT_FALSE(Sign(plain.get(), RSA_PKCS1_PADDING, signature));

  // A certificate of an EC key: no RSA method can serve it, the key object is its public key.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  X509* ecCert = X509_new();
  X509_set_pubkey(ecCert, ec);
  // The certificate carries only an EC public key and is never signed, which is enough for the key
  // object functions.
  EXPECT_EQ(TokenKeyFromCertificate(ecCert, EnginePseRsaMethod("LT_PSE_A")), nullptr);
  Key ecKey(SessionKeyObject("LT_PSE_A", ecCert));
  ASSERT_TRUE(ecKey);
  EXPECT_EQ(EVP_PKEY_eq(ecKey.get(), ec), 1);
  X509_free(ecCert);
  EVP_PKEY_free(ec);
  // An empty journal shows that none of the calls above reached lt_pse_a.
  EXPECT_TRUE(journal.Take().empty()) << "the engine's method was not reached";
}

#ifdef LOGIN_P12_ENGINE_PATH
// End to end with the system's own PKCS#12 engine: a file of the test PKI opened by the login,
// its key found by the chooser and used through the library's key object.
TEST_F(TokenKeyAdapterTest, AKeyOfThePkcs12EngineSignsThroughTheKeyObject) {
  std::filesystem::copy_file(LOGIN_P12_ENGINE_PATH, install + "/plugins/VtrP12Engine.so");
  // Starts again, with a configuration line that enables the PKCS#12 plugin.
  Start("Plugins\\Pkcs12Plugin\\enabled=1\r\n");
  const auto& pki = SharedTestPki();
  ASSERT_EQ(Login(0, "P12_ENGINE", pki.P12("signer").c_str(), lumadex::testsupport::TestPki::PASSWORD), 0);
  // KU_DIGITAL_SIGNATURE restricts the chooser to keys that can sign.
  ASSERT_EQ(Locked([this](CSecurityCore& c) {
              return SelectUserKey(nullptr, c.engineName, c.session, KU_DIGITAL_SIGNATURE, nullptr, nullptr, &cert,
                                   nullptr, 1);
            }),
            0);
  // cn starts empty, so a certificate without a common name fails the comparison instead of
  // reading garbage.
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Nicolò Rossi");
  Key key(SessionKeyObject("P12_ENGINE", cert));
  ASSERT_TRUE(key);
  Bytes signature;
  ASSERT_TRUE(Sign(key.get(), RSA_PKCS1_PADDING, signature));
  EXPECT_TRUE(Verify(X509_get0_pubkey(cert), RSA_PKCS1_PADDING, signature));
  // Logout goes under the session lock like the export's own call and must return 0.
  EXPECT_EQ(Locked([](CSecurityCore& c) { return c.Logout(); }), 0);
  // With the session gone, the key object signs nothing.
  EXPECT_FALSE(Sign(key.get(), RSA_PKCS1_PADDING, signature));
}
#endif

}  // namespace
}  // namespace logintest
