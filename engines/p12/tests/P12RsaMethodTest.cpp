// Private-key operations through P12_RSA, checked against the openssl command line.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "engines/p12/P12RsaMethod.h"
#include "engines/p12/tests/P12TestSupport.h"

namespace p12test {
namespace {

using lumadex::testsupport::RunTool;

// Fixture that opens the signer fixture and keeps its certificate for the keys each test builds.
class P12RsaMethodTest : public P12EngineTest {
 protected:
  int session = -1;
  X509* cert = nullptr;

  void SetUp() override {
    P12EngineTest::SetUp();
    ASSERT_EQ(Open(Fixture("signer.p12"), PASSWORD, &session), 0);
    STACK_OF(X509)* certs = nullptr;
    ASSERT_EQ(pse->GetCertList(session, nullptr, &certs, nullptr), 0);
    // Takes a reference of its own, released in TearDown, so the certificate stays valid for the
    // whole test.
    cert = sk_X509_value(certs, 0);
    X509_up_ref(cert);
  }
  void TearDown() override {
    X509_free(cert);
    P12EngineTest::TearDown();
  }

  // Signs data's SHA-256 digest (digestInfo: the key adds the DigestInfo itself) or the raw bytes.
  static std::string Sign(EVP_PKEY* key, const std::string& input, bool withDigest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // 512 bytes hold an RSA signature for keys up to 4096 bits. length gets the real size, and any
    // failure gives an empty string.
    std::string signature(512, '\0');
    size_t length = signature.size();
    // The chain stops at the first failing step. ctx is freed either way, and EVP_PKEY_CTX_free
    // accepts null.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              (!withDigest || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1) &&
              EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    signature.resize(ok ? length : 0);
    return signature;
  }

  // PKCS#1 v1.5 decryption. plain is only written on success, so a failure never hands out bytes.
  static bool Decrypt(EVP_PKEY* key, const std::string& input, std::string* plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out(512, '\0');
    size_t length = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) *plain = out.substr(0, length);
    return ok;
  }

  // Writes the certificate's public key as PEM for the openssl command line to verify against.
  std::string PublicKeyFile() {
    std::string path = dir / "signer.pub.pem";
    BIO* out = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_PUBKEY(out, X509_get0_pubkey(cert));
    BIO_free(out);
    return path;
  }
};

TEST_F(P12RsaMethodTest, SignaturesVerifyWithOpenssl) {
  std::string pub = PublicKeyFile();
  std::string data = "Documento da firmare con la chiave del file PKCS#12.\n";
  unsigned char digest[32];
  unsigned int digestLength = 0;
  // The 32-byte SHA-256 digest of data. openssl dgst hashes data.txt itself, while pkeyutl
  // compares the raw digest.bin bytes.
  EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr);
  std::string digestBytes(reinterpret_cast<char*>(digest), digestLength);
  WriteFile(dir / "data.txt", data);
  WriteFile(dir / "digest.bin", digestBytes);

  // With a digest the key signs through RSA_sign, without one through the private encryption;
  // the library's key may carry the certificate's reference or none.
  for (bool withDigest : {true, false}) {
    for (bool withReference : {true, false}) {
      SCOPED_TRACE(std::string(withDigest ? "RSA_sign" : "private encrypt") +
                   (withReference ? ", with reference" : ", without reference"));
      EVP_PKEY* key = EngineKey(cert, P12RsaMethod(), withReference);
      ASSERT_NE(key, nullptr);
      std::string signature = Sign(key, digestBytes, withDigest);
      EVP_PKEY_free(key);
      // 256 bytes, the size of a signature by a 2048-bit key.
      ASSERT_EQ(signature.size(), 256u);
      WriteFile(dir / "signature.bin", signature);
      int status = -1;
      // A signature over a DigestInfo is checked by openssl dgst against data.txt. A raw one is
      // checked by pkeyutl against digest.bin as given.
      if (withDigest)
        RunTool({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", dir / "signature.bin", dir / "data.txt"},
                &status);
      else
        RunTool({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", dir / "digest.bin", "-sigfile",
                 dir / "signature.bin"},
                &status);
      EXPECT_EQ(status, 0);
    }
  }
}

TEST_F(P12RsaMethodTest, DecryptsWhatOpensslEnciphersToTheCertificateAndRefusesOthers) {
  // 32 random bytes, well within what PKCS#1 v1.5 can carry under a 2048-bit key.
  std::string plain(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  WriteFile(dir / "plain.bin", plain);
  int status = -1;
  // openssl enciphers the same bytes twice: to the signer's certificate, whose key the session
  // holds, and to another certificate.
  for (const char* to : {"signer", "encrypt"}) {
    RunTool({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", Pki().CertPem(to), "-in", dir / "plain.bin",
             "-out", dir / (std::string(to) + ".enc")},
            &status);
    ASSERT_EQ(status, 0);
  }
  EVP_PKEY* key = EngineKey(cert, P12RsaMethod(), true);
  std::string decrypted;
  ASSERT_TRUE(Decrypt(key, ReadFile(dir / "signer.enc"), &decrypted));
  EXPECT_EQ(decrypted, plain);
  // Enciphered for another key: a failure, never bytes passed off as the content.
  EXPECT_FALSE(Decrypt(key, ReadFile(dir / "encrypt.enc"), &decrypted));
  EVP_PKEY_free(key);
}

TEST_F(P12RsaMethodTest, OperationsFailOnceTheSessionIsClosed) {
  EVP_PKEY* key = EngineKey(cert, P12RsaMethod(), true);
  // Two keys for the same certificate: one carries the reference and one does not.
  EVP_PKEY* bare = EngineKey(cert, P12RsaMethod(), false);
  std::string digest(32, 'd');
  // While the session is open, signing works.
  ASSERT_FALSE(Sign(key, digest, true).empty());
  ASSERT_EQ(pse->CloseSession(session), 0);
  std::string plain;
  // Once the session is closed, both keys fail every operation: both signatures and decryption.
  for (EVP_PKEY* k : {key, bare}) {
    EXPECT_TRUE(Sign(k, digest, true).empty());
    EXPECT_TRUE(Sign(k, digest, false).empty());
    EXPECT_FALSE(Decrypt(k, std::string(256, 'x'), &plain));
  }
  // A new session on the same file serves a key that still carries the old, stale reference.
  int again = -1;
  ASSERT_EQ(Open(dir / "signer.p12", PASSWORD, &again), 0);
  EXPECT_FALSE(Sign(key, digest, true).empty());
  EVP_PKEY_free(key);
  EVP_PKEY_free(bare);
}

}  // namespace
}  // namespace p12test
