// Encryption for recipients and decryption with a session key: the envelope builder and the
// decryption against the test PKI's keys and the openssl command line, and the encryption
// request against test engines (a token whose session holds the test's certificates, a
// certificate-verification engine, an address book).
#include "library/signature/EnvelopeCrypto.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/core/SecurityCore.h"
#include "library/core/SupportChoiceDialog.h"
#include "VtrSecurityWrapper.h"
#include "library/signature/EnvelopeOperations.h"
#include "library/signature/InputLoader.h"
#include "library/signature/OutputWriter.h"
#include "library/signature/tests/EnvelopeFixtures.h"
#include "library/signature/tests/TestCertFactory.h"
#include "library/signature/tests/engines/EnvelopeEngineScripts.h"
#include "library/signature/tests/engines/TestEngineScripts.h"
#include "testing/InProcessLibrary.h"
#include "testing/StagedLibrary.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace {

namespace dd = dialogdriver;

using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;

// Returns null when the PEM file cannot be opened or parsed, so the fixture's SetUp can reject a
// missing test PKI with one check; the caller owns the certificate returned.
X509* PkiCert(const std::string& kind) {
  BIO* bio = BIO_new_file(SharedTestPki().CertPem(kind).c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

// Same as PkiCert for the private key of that kind; the caller owns the key and frees it with
// EVP_PKEY_free.
EVP_PKEY* PkiKey(const std::string& kind) {
  BIO* bio = BIO_new_file(SharedTestPki().KeyPem(kind).c_str(), "r");
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return key;
}

// A length of zero returns the empty string without calling RAND_bytes, so the cases can ask for
// empty and non-empty inputs alike.
std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (n) RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  return bytes;
}

// compressBound gives the worst-case size for the input, and compress overwrites room with the
// bytes it actually wrote; the substr keeps only those, so the result is exactly one complete zlib
// stream with nothing after it.
std::string Deflate(const std::string& plain) {
  uLongf room = compressBound(plain.size());
  std::string packed(room, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &room, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  return packed.substr(0, room);
}

// d2i_PKCS7 advances p past what it parsed, so a local copy of the pointer is passed and der is
// left untouched; any input that is not DER PKCS#7 gives null.
PKCS7* FromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

// result stays -1 when DecryptEnveloped was never reached, so a test can tell a missing call from
// a real result code.
struct Decrypted {
  int result = -1;
  std::string content;
  bool outputsCleared = false;  // on failure: no array and a zero length
};

// DecryptEnveloped with the given certificates, each one's key coming from keys (same order).
Decrypted Decrypt(PKCS7* p7, const std::vector<X509*>& certs, const std::vector<EVP_PKEY*>& keys) {
  // The stack only borrows the certificates: sk_X509_free at the end frees the stack and not the
  // fixture's certificates.
  STACK_OF(X509)* list = sk_X509_new_null();
  for (X509* cert : certs) sk_X509_push(list, cert);
  // Matches by pointer, not by content, and hands out the key at the same index. A null or absent
  // key yields null, which models a token that refuses its key.
  auto keyOf = [&](X509* cert) -> EVP_PKEY* {
    for (size_t i = 0; i < certs.size(); ++i)
      if (certs[i] == cert && i < keys.size() && keys[i]) {
        // The extra reference lets a callee that frees the key it receives leave the fixture's own
        // reference intact.
        EVP_PKEY_up_ref(keys[i]);
        return keys[i];
      }
    return nullptr;
  };
  // A non-null sentinel and a length of -1 that DecryptEnveloped must overwrite, so outputsCleared
  // can only become true if the function itself set both outputs to null and zero.
  unsigned char* content = reinterpret_cast<unsigned char*>(1);
  int64_t length = -1;
  Decrypted out;
  out.result = DecryptEnveloped(&content, &length, p7, list, keyOf);
  if (out.result == 0 && content) {
    out.content.assign(reinterpret_cast<char*>(content), static_cast<size_t>(length));
    // Reads one byte past length, so on success the array must be at least length plus one bytes
    // long.
    EXPECT_EQ(content[length], 0) << "the array ends with a zero";
  }
  out.outputsCleared = content == nullptr && length == 0;
  // Freed only on success; on failure content is either null or still the sentinel, which must
  // never reach delete[].
  if (out.result == 0) delete[] content;
  sk_X509_free(list);
  return out;
}

// The certificates and keys are loaded as members are built, checked in SetUp and freed in
// TearDown, so every test gets its own copies and may hand them to the library without owning
// them.
class EnvelopeCryptoTest : public ::testing::Test {
 protected:
  TempDir dir;
  X509* encrypt = PkiCert("encrypt");
  X509* signer = PkiCert("signer");
  EVP_PKEY* encryptKey = PkiKey("encrypt");
  EVP_PKEY* signerKey = PkiKey("signer");
  X509* qualified = PkiCert("qualified");

  void SetUp() override { ASSERT_TRUE(encrypt && signer && qualified && encryptKey && signerKey); }
  void TearDown() override {
    X509_free(encrypt);
    X509_free(signer);
    X509_free(qualified);
    EVP_PKEY_free(encryptKey);
    EVP_PKEY_free(signerKey);
  }

  // The envelope of data (bytes, or the file of that name when asFile) for the recipients.
  PKCS7* Encrypt(const std::string& data, const std::vector<X509*>& recipients, bool asFile = false) {
    STACK_OF(X509)* list = sk_X509_new_null();
    for (X509* cert : recipients) sk_X509_push(list, cert);
    PKCS7* p7 = nullptr;
    int result;
    if (asFile) {
      WriteFile(dir / "dati.bin", data);
      const std::string path = dir / "dati.bin";
      result = CreateEnvelopedData(path.c_str(), -1, &p7, list, 0);
    } else {
      result = CreateEnvelopedData(data.data(), static_cast<int64_t>(data.size()), &p7, list, 0);
    }
    // Only the stack is freed; the certificates remain the fixture's.
    sk_X509_free(list);
    EXPECT_EQ(result, 0);
    return p7;
  }
};

// The cases cover a single byte, 3000 bytes spanning many cipher blocks, an empty file, and a file
// of 4102 bytes ending in five zero bytes, so zeros must not cut the read short.
TEST_F(EnvelopeCryptoTest, EveryRecipientDecryptsWithItsOwnKey) {
  struct Case {
    const char* name;
    std::string data;
    bool asFile;
  } cases[] = {
      {"one byte", "x", false},
      {"across blocks", RandomBytes(3000), false},
      {"empty file", "", true},
      {"file with zeros", RandomBytes(4097) + std::string(5, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS7* p7 = Encrypt(c.data, {encrypt, signer}, c.asFile);
    ASSERT_NE(p7, nullptr);
    ASSERT_TRUE(PKCS7_type_is_enveloped(p7));
    // The envelope's content cipher is triple DES in CBC mode, and there is one RecipientInfo for
    // each of the two recipients.
    EXPECT_EQ(OBJ_obj2nid(p7->d.enveloped->enc_data->algorithm->algorithm), NID_des_ede3_cbc);
    EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo), 2);

    Decrypted byEncrypt = Decrypt(p7, {encrypt}, {encryptKey});
    EXPECT_EQ(byEncrypt.result, 0);
    EXPECT_EQ(byEncrypt.content, c.data);
    // The first session certificate with an entry is the one used.
    Decrypted bySigner = Decrypt(p7, {qualified, signer}, {nullptr, signerKey});
    EXPECT_EQ(bySigner.result, 0);
    EXPECT_EQ(bySigner.content, c.data);
    PKCS7_free(p7);
  }
}

// The envelope lists signer before encrypt, so openssl must pick the encrypt entry by the
// certificate given with -recip, not take the first one.
TEST_F(EnvelopeCryptoTest, OpensslDecryptsWhatTheLibraryEncrypts) {
  const std::string data = RandomBytes(2500);
  PKCS7* p7 = Encrypt(data, {signer, encrypt});
  ASSERT_NE(p7, nullptr);
  WriteFile(dir / "busta.p7m", Der(p7));
  PKCS7_free(p7);
  int status = -1;
  RunTool({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", dir / "busta.p7m", "-recip",
           SharedTestPki().CertPem("encrypt"), "-inkey", SharedTestPki().KeyPem("encrypt"), "-out", dir / "chiaro.bin"},
          &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir / "chiaro.bin"), data);
}

TEST_F(EnvelopeCryptoTest, DecryptsWhatOpensslEncrypts) {
  WriteFile(dir / "chiaro.txt", EnvelopeFixtures::CONTENT);
  struct Case {
    const char* cipher;
    const char* form;
  } cases[] = {{"-des3", "DER"}, {"-des3", "PEM"}, {"-aes256", "DER"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + c.form);
    const std::string out = dir / (std::string("busta") + c.cipher + c.form);
    int status = -1;
    RunTool({"openssl", "cms", "-encrypt", c.cipher, "-binary", "-in", dir / "chiaro.txt", "-outform", c.form, "-out",
             out, SharedTestPki().CertPem("encrypt")},
            &status);
    ASSERT_EQ(status, 0);
    PKCS7* p7 = nullptr;
    int kind = 0;
    ASSERT_EQ(LoadPkcs7Input(out.c_str(), -1, nullptr, nullptr, &p7, nullptr, &kind, nullptr), 0);
    EXPECT_EQ(kind, INPUT_KIND_ENVELOPED);
    // signer comes first in the session but is not a recipient, so decryption has to skip it and
    // use encrypt.
    Decrypted plain = Decrypt(p7, {signer, encrypt}, {signerKey, encryptKey});
    EXPECT_EQ(plain.result, 0);
    EXPECT_EQ(plain.content, EnvelopeFixtures::CONTENT);
    PKCS7_free(p7);
  }
}

// Both fixture archives hold the same content; the second one only yields it after decryption if
// the result is also inflated.
TEST_F(EnvelopeCryptoTest, EntrustArchivesDecryptAndInflate) {
  for (const char* name : {"entrust-enveloped.txt", "entrust-compressed.txt"}) {
    SCOPED_TRACE(name);
    PKCS7* p7 = nullptr;
    const std::string path = Fixtures().Path(name);
    ASSERT_EQ(LoadPkcs7Input(path.c_str(), -1, nullptr, nullptr, &p7, nullptr, nullptr, nullptr), 0);
    Decrypted plain = Decrypt(p7, {encrypt}, {encryptKey});
    EXPECT_EQ(plain.result, 0);
    EXPECT_EQ(plain.content, EnvelopeFixtures::CONTENT);
    PKCS7_free(p7);
  }
}

// 20000 'a's followed by 3000 random bytes give a stream whose first half is a valid but
// unfinished prefix, so cutting it in two checks a stream that stops early rather than one made of
// garbage.
TEST_F(EnvelopeCryptoTest, CompressedContentThatDoesNotInflateFails) {
  const std::string text(20000, 'a');
  const std::string packed = Deflate(text + RandomBytes(3000));
  struct Case {
    const char* name;
    std::string plain;
    int expected;
  } cases[] = {
      {"whole stream", Deflate(text), 0},
      {"stream cut short", packed.substr(0, packed.size() / 2), 20109},
      {"not zlib at all", "testo in chiaro, non compresso", 20109},
      {"bytes after the stream", Deflate(text) + "coda", 20109},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS7* p7 = Encrypt(c.plain, {encrypt});
    ASSERT_NE(p7, nullptr);
    // Setting the envelope version to 5 is what makes decryption inflate the plain text: the
    // whole-stream case comes back as the 20000 'a's, not as the zlib bytes.
    ASSERT_TRUE(ASN1_INTEGER_set(p7->d.enveloped->version, 5));
    Decrypted plain = Decrypt(p7, {encrypt}, {encryptKey});
    EXPECT_EQ(plain.result, c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(plain.content, text);
    } else {
      // Each failing case must also leave the outputs as a null array with a zero length.
      EXPECT_TRUE(plain.outputsCleared);
    }
    PKCS7_free(p7);
  }
}

TEST_F(EnvelopeCryptoTest, SmimeWrapsTheDataInAnAttachment) {
  const std::string data = RandomBytes(200);
  // A line break in a file name would end the header line and start one of the name's making.
  const std::string crafted = dir / "dati\r\nContent-Transfer-Encoding: binary.bin";
  WriteFile(crafted, data);
  // The bytes case uses the fixed attachment name smime.txt, while the file case uses the file's
  // base name with its CR and LF removed, so the crafted header line never appears as a header of
  // its own.
  struct Case {
    const char* name;
    const void* input;
    int64_t length;
    std::string attachment;
  } cases[] = {
      {"bytes", data.data(), static_cast<int64_t>(data.size()), "smime.txt"},
      {"a file", crafted.c_str(), -1, "datiContent-Transfer-Encoding: binary.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STACK_OF(X509)* list = sk_X509_new_null();
    sk_X509_push(list, encrypt);
    PKCS7* p7 = nullptr;
    // The last argument 1 wraps the data in a MIME attachment: the decrypted text is a header
    // block followed by the data in base64.
    ASSERT_EQ(CreateEnvelopedData(c.input, c.length, &p7, list, 1), 0);
    sk_X509_free(list);
    Decrypted plain = Decrypt(p7, {encrypt}, {encryptKey});
    ASSERT_EQ(plain.result, 0);
    const std::string header = "Content-Type: application/octet-stream;\r\n name=" + c.attachment +
                               "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
                               " filename=" +
                               c.attachment + "\r\n\r\n";
    ASSERT_EQ(plain.content.substr(0, header.size()), header);
    EXPECT_EQ(plain.content.substr(header.size()), Base64(data, true));
    PKCS7_free(p7);
  }
}

// OpenSSL builds a signedAndEnveloped message by streaming the content through PKCS7_dataInit and
// PKCS7_dataFinal; decrypting it must give the DER of an ordinary SignedData holding the same
// signature.
TEST_F(EnvelopeCryptoTest, SignedAndEnvelopedBecomesASignedDataThatVerifies) {
  PKCS7* p7 = PKCS7_new();
  ASSERT_TRUE(PKCS7_set_type(p7, NID_pkcs7_signedAndEnveloped));
  ASSERT_TRUE(PKCS7_add_signature(p7, signer, signerKey, EVP_sha256()));
  ASSERT_TRUE(PKCS7_add_certificate(p7, signer));
  ASSERT_TRUE(PKCS7_add_recipient(p7, encrypt));
  ASSERT_TRUE(PKCS7_set_cipher(p7, EVP_des_ede3_cbc()));
  BIO* stream = PKCS7_dataInit(p7, nullptr);
  ASSERT_NE(stream, nullptr);
  BIO_write(stream, EnvelopeFixtures::CONTENT, static_cast<int>(strlen(EnvelopeFixtures::CONTENT)));
  BIO_flush(stream);
  ASSERT_TRUE(PKCS7_dataFinal(p7, stream));
  BIO_free_all(stream);

  Decrypted plain = Decrypt(p7, {encrypt}, {encryptKey});
  ASSERT_EQ(plain.result, 0);
  PKCS7* signedData = FromDer(plain.content);
  ASSERT_NE(signedData, nullptr);
  ASSERT_TRUE(PKCS7_type_is_signed(signedData));
  BIO* out = BIO_new(BIO_s_mem());
  // PKCS7_NOVERIFY skips building the signer's chain but still checks the signature over the
  // content, which is written to the memory BIO.
  EXPECT_EQ(PKCS7_verify(signedData, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY), 1);
  char* bytes = nullptr;
  long length = BIO_get_mem_data(out, &bytes);
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)), EnvelopeFixtures::CONTENT);
  BIO_free(out);
  PKCS7_free(signedData);
  PKCS7_free(p7);
}

TEST_F(EnvelopeCryptoTest, WrongKeysAndDamagedEnvelopesNeverDecrypt) {
  const std::string data = RandomBytes(100);
  using Damage = void (*)(PKCS7*);
  struct Case {
    const char* name;
    Damage damage;
    std::vector<X509*> certs;
    std::vector<EVP_PKEY*> keys;
    int expected;
  } cases[] = {
      {"another key for the certificate", nullptr, {encrypt}, {signerKey}, 20109},
      {"the token refuses the key", nullptr, {encrypt}, {nullptr}, 20109},
      {"no session certificate is a recipient", nullptr, {signer}, {signerKey}, 20110},
      {"no session certificate at all", nullptr, {}, {}, 20110},
      // The padding byte sits at the end of the last block; in CBC mode it is flipped by the
      // same byte of the block before it.
      {"ciphertext altered",
       [](PKCS7* p7) {
         ASN1_OCTET_STRING* enc = p7->d.enveloped->enc_data->enc_data;
         // DES blocks are 8 bytes, so length-1 is the padding byte and length-9 is the same
         // position in the previous block. XOR with 0x80 turns a padding value between 1 and 8
         // into one above 0x80, which no valid padding has.
         enc->data[enc->length - 9] ^= 0x80;
       },
       {encrypt}, {encryptKey}, 20109},
      {"ciphertext cut short",
       [](PKCS7* p7) {
         ASN1_OCTET_STRING* enc = p7->d.enveloped->enc_data->enc_data;
         // Dropping 3 bytes leaves a ciphertext whose length is no longer a multiple of the 8-byte
         // block size.
         ASN1_STRING_set(enc, ASN1_STRING_get0_data(enc), ASN1_STRING_length(enc) - 3);
       },
       {encrypt}, {encryptKey}, 20109},
      {"ciphertext missing",
       [](PKCS7* p7) {
         ASN1_OCTET_STRING_free(p7->d.enveloped->enc_data->enc_data);
         p7->d.enveloped->enc_data->enc_data = nullptr;
       },
       {encrypt}, {encryptKey}, 20109},
      {"cipher unknown",
       [](PKCS7* p7) {
         // An OID that names no cipher OpenSSL knows, so the content cipher cannot be looked up
         // even though the recipient key unwraps.
         X509_ALGOR_set0(p7->d.enveloped->enc_data->algorithm, OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1), V_ASN1_NULL,
                         nullptr);
       },
       {encrypt}, {encryptKey}, 20109},
      {"encrypted key altered",
       [](PKCS7* p7) {
         ASN1_OCTET_STRING* key = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0)->enc_key;
         // Flipping one bit of the RSA-encrypted key breaks the unwrap of the first recipient's
         // content-encryption key.
         key->data[10] ^= 0x01;
       },
       {encrypt}, {encryptKey}, 20109},
      {"content-encryption key of the wrong size",
       [](PKCS7* p7) {
         X509_ALGOR* algorithm = p7->d.enveloped->enc_data->algorithm;
         ASN1_OBJECT_free(algorithm->algorithm);
         // The unwrapped key is 24 bytes for three-key triple DES, so it no longer fits the cipher
         // now named.
         algorithm->algorithm = OBJ_nid2obj(NID_des_ede_cbc);  // two-key triple DES: 16 bytes
       },
       {encrypt}, {encryptKey}, 20109},
  };
  // Each case damages a freshly made envelope, so one case's change never leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS7* p7 = Encrypt(data, {encrypt});
    ASSERT_NE(p7, nullptr);
    if (c.damage) c.damage(p7);
    Decrypted plain = Decrypt(p7, c.certs, c.keys);
    EXPECT_EQ(plain.result, c.expected);
    EXPECT_TRUE(plain.outputsCleared);
    PKCS7_free(p7);
  }

  PKCS7* signedData = Fixtures().Envelope("attached.der");
  ASSERT_NE(signedData, nullptr);
  // A signed-data message and a null message both give 20104, which is different from the codes
  // for a wrong key or a missing recipient.
  EXPECT_EQ(Decrypt(signedData, {encrypt}, {encryptKey}).result, 20104);
  EXPECT_EQ(Decrypt(nullptr, {encrypt}, {encryptKey}).result, 20104);
  PKCS7_free(signedData);
}

TEST_F(EnvelopeCryptoTest, AnEnvelopeThatCannotBeMadeLeavesTheCallersOwn) {
  // This certificate's key is what the first case relies on as not being RSA, so no envelope can
  // be made for it.
  TestIdentity ed25519 = MakeTestCert({{{"CN", "Chiave non RSA"}}}, 7);
  PKCS7* held = Encrypt("precedente", {encrypt});
  ASSERT_NE(held, nullptr);
  const std::string missing = dir / "mancante.bin";
  struct Case {
    const char* name;
    const void* data;
    int64_t length;
    std::vector<X509*> recipients;
  } cases[] = {
      {"a recipient without an RSA key", "dati", 4, {encrypt, ed25519.cert.get()}},
      {"the input file missing", missing.c_str(), -1, {encrypt}},
      {"nobody to encrypt for", "dati", 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STACK_OF(X509)* list = sk_X509_new_null();
    for (X509* cert : c.recipients) sk_X509_push(list, cert);
    // p7 starts as an envelope the caller already holds; every failure must return 1 and leave
    // that pointer as it was, not null it or replace it.
    PKCS7* p7 = held;
    EXPECT_EQ(CreateEnvelopedData(c.data, c.length, &p7, list, 0), 1);
    EXPECT_EQ(p7, held);
    sk_X509_free(list);
  }
  PKCS7_free(held);
}

// ---- The encryption request, against test engines in a started library. ----

CSecurityCore* core = nullptr;
// The environment sets these once for the whole process; every EncryptionRequestTest reuses and
// resets the same script objects.
TestTokenScript* token = nullptr;
TestX509VScript* x509v = nullptr;

// One started library for the process with no plug-in folder; the test engines are added one
// by one from where they were built.
class RequestEnvironment : public lumadex::testsupport::StartedLibraryEnvironment {
 public:
  void SetUp() override {
    StartedLibraryEnvironment::SetUp();
    // Without a core no engines are added and the globals stay null; EncryptionRequestTest::SetUp
    // then fails every request test on its assertion.
    if (!(core = Core())) return;
    for (const char* engine : {"TestTokenEngine", "TestX509VEngine"})
      ASSERT_EQ(AddEngine(nullptr, (std::string(TEST_ENGINES_DIR) + "/" + engine + ".so").c_str(), nullptr, nullptr), 0);
    token = lumadex::testsupport::EngineScript<TestTokenScript>("TEST_TOKEN", TEST_TOKEN_SCRIPT_EXPORT);
    x509v = lumadex::testsupport::EngineScript<TestX509VScript>("X509V_ENGINE", TEST_X509V_SCRIPT_EXPORT);
  }
};

// Registered during static initialisation, so it exists before any test runs; gtest takes
// ownership of the environment object.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new RequestEnvironment);

// Uppercase hex of the certificate's DER, two digits per byte, for example a first byte 0x30 gives
// "30"; the address book's recipients file lists certificates in this form, separated by
// semicolons.
std::string Hex(X509* cert) {
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < length; ++i) {
    hex += digits[der[i] >> 4];
    hex += digits[der[i] & 15];
  }
  OPENSSL_free(der);
  return hex;
}

class EncryptionRequestTest : public EnvelopeCryptoTest {
 protected:
  std::string input = dir / "documento.txt";
  std::string output = dir / "documento.txt.p7m";
  char* report = nullptr;
  bool addressBook = false;
  int silent = 1;

  void SetUp() override {
    EnvelopeCryptoTest::SetUp();
    ASSERT_TRUE(core && token && x509v);
    // The stack left by the previous test is freed before the script is reset; the certificates on
    // it belong to the fixtures, so only the stack goes.
    if (token->certs) sk_X509_free(token->certs);
    *token = TestTokenScript{};
    token->certs = sk_X509_new_null();
    *x509v = TestX509VScript{};
    x509v->enabled = true;
    // Names the test token as the core's engine and marks a session as open, so the request draws
    // its own certificates from the token script.
    snprintf(core->engineName, sizeof core->engineName, "TEST_TOKEN");
    core->session = 1;
    // Reset to -1 before each test, so no test starts with a choice left over from another.
    RememberedKeyChoice() = -1;
    WriteFile(input, EnvelopeFixtures::CONTENT);
    // No recipients file is set unless WithAddressBook sets one, so a test without it sees no
    // address book choice.
    unsetenv("LUMADEX_TEST_ENGINE_RECIPIENTS");
  }
  void TearDown() override {
    // The address book engine is removed only when this test added it, so the next test starts
    // without it.
    if (addressBook) RemoveEngine("AB_ENGINE");
    unsetenv("LUMADEX_TEST_ENGINE_RECIPIENTS");
    // Frees only the stack; the certificates pushed by SessionHolds stay owned by the fixture,
    // which frees them in its own TearDown.
    sk_X509_free(token->certs);
    token->certs = nullptr;
    delete[] report;
    EnvelopeCryptoTest::TearDown();
  }

  void SessionHolds(const std::vector<X509*>& certs) {
    // Certificates are pushed in order, and that order is the order in which the chooser lists
    // them.
    for (X509* cert : certs) sk_X509_push(token->certs, cert);
  }
  // The address book of the test engines; its choice is the recipients file, none is a cancel.
  void WithAddressBook(const std::vector<X509*>* chosen) {
    ASSERT_EQ(AddEngine("AB_ENGINE", TEST_AB_ENGINE_PATH, nullptr, nullptr), 0);
    addressBook = true;
    if (!chosen) return;
    std::string list;
    // Each chosen certificate becomes an uppercase hex string followed by a semicolon; the file's
    // path goes to the engine through the environment variable.
    for (X509* cert : *chosen) list += Hex(cert) + ";";
    WriteFile(dir / "destinatari.txt", list);
    setenv("LUMADEX_TEST_ENGINE_RECIPIENTS", (dir / "destinatari.txt").c_str(), 1);
  }

  // One request on a clean slate: no output file, no report.
  int Request(const char* options, int64_t optionsLength) {
    // The output file and the previous report are removed first, so OutputWritten and the report
    // always describe this call alone.
    std::filesystem::remove(output);
    delete[] report;
    report = nullptr;
    // The request writes to the path held in output's own buffer, because outLength is
    // OUTPUT_TO_FILE.
    char* out = output.data();
    int outLength = OUTPUT_TO_FILE;
    EnvelopeRequest request{};
    request.input = input.c_str();
    request.inputLength = -1;
    request.output = &out;
    request.outputLength = &outLength;
    request.operation = 1;
    request.options = options;
    request.optionsLength = optionsLength;
    request.format = OUTPUT_FORMAT_DER;
    request.report = &report;
    request.silent = silent;
    return CreateEnvelopedData(*core, request);
  }

  // The recipients of the written envelope, by their certificates' subjects' serials.
  int RecipientCount() {
    // Returns -1 when the output is missing or is not an enveloped PKCS#7, otherwise the number of
    // its RecipientInfo entries.
    PKCS7* p7 = FromDer(ReadFile(output));
    int count = p7 && PKCS7_type_is_enveloped(p7) ? sk_PKCS7_RECIP_INFO_num(p7->d.enveloped->recipientinfo) : -1;
    PKCS7_free(p7);
    return count;
  }
  std::string OpensslDecrypt(const std::string& kind) {
    int status = -1;
    RunTool({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", output, "-recip",
             SharedTestPki().CertPem(kind), "-inkey", SharedTestPki().KeyPem(kind), "-out", dir / "chiaro.out"},
            &status);
    // A failed openssl run gives a fixed text that cannot equal the content, so the comparison
    // fails and the message shows why.
    return status == 0 ? ReadFile(dir / "chiaro.out") : "(openssl cms failed)";
  }
  std::string Report() const { return report ? report : ""; }
  bool OutputWritten() const { return std::filesystem::exists(output); }
};

TEST_F(EncryptionRequestTest, OnlyMeEncryptsForTheOwnEncryptionCertificateAlone) {
  SessionHolds({signer, encrypt, qualified});
  struct Case {
    const char* options;
    int64_t length;
  } cases[] = {{"ONLYME", -1}, {"onlyme", 6}, {"OnlyMe;mario", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Request(c.options, c.length), 0);
    EXPECT_EQ(RecipientCount(), 1);
    EXPECT_EQ(OpensslDecrypt("encrypt"), EnvelopeFixtures::CONTENT);
    EXPECT_EQ(Report().rfind("<RECIPIENTS icon=\"IDISIGNERS\" label=\"Destinatari :1 \" status=\"0\">", 0), 0u)
        << Report();
    EXPECT_NE(Report().find("<CERTIFICATE"), std::string::npos);
  }
  // Three requests, each with one recipient, give three checks in total.
  EXPECT_EQ(x509v->callCount, 3) << "every recipient is checked";
}

TEST_F(EncryptionRequestTest, SeveralOwnEncryptionCertificatesAreAskedForUnlessSilent) {
  X509* server = PkiCert("server");  // keyEncipherment as well
  SessionHolds({encrypt, server});
  ASSERT_TRUE(dd::StartGui());
  // Silent takes the first without a word.
  ASSERT_EQ(Request("ONLYME", -1), 0);
  EXPECT_EQ(OpensslDecrypt("encrypt"), EnvelopeFixtures::CONTENT);

  silent = 0;
  // The request blocks while its chooser is open, so it runs on another thread while this thread
  // drives the dialog.
  auto result = std::async(std::launch::async, [this] { return Request("ONLYME", -1); });
  dd::Dialog chooser = dd::WaitForDialog(SELECT_FROM_LIST_NAME);
  ASSERT_TRUE(chooser);
  EXPECT_EQ(dd::ListItems(chooser, IDC_SELECT_LIST).size(), 2u);
  // Row 1 is the second certificate the session holds, server; once the click returns the request,
  // the envelope opens with the server key and not with the encrypt key.
  ASSERT_TRUE(dd::SelectListRow(chooser, IDC_SELECT_LIST, 1));
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListSelection(chooser, IDC_SELECT_LIST) == 1; }));
  ASSERT_TRUE(dd::Click(chooser, 1));
  ASSERT_EQ(result.get(), 0);
  EXPECT_EQ(RecipientCount(), 1);
  EXPECT_EQ(OpensslDecrypt("server"), EnvelopeFixtures::CONTENT);
  X509_free(server);
}

TEST_F(EncryptionRequestTest, OnlyMeWithoutAnEncryptionCertificateWritesNothing) {
  SessionHolds({signer, qualified});
  // With no encryption certificate, the request fails before any recipient is checked, and it
  // writes neither a file nor a report.
  EXPECT_EQ(Request("ONLYME", -1), 20301);
  EXPECT_FALSE(OutputWritten());
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(x509v->callCount, 0);
}

TEST_F(EncryptionRequestTest, AFailedRecipientCheckWarnsAndStillEncrypts) {
  SessionHolds({encrypt});
  const char* warning =
      "label=\"Destinatari :1 Attenzione! Cifra eseguita ma errori nella verifica dei certificati\" status=\"2\"";
  // Without a verification engine every check ends with 20127; an expired certificate fails its own.
  for (bool engine : {false, true}) {
    SCOPED_TRACE(engine);
    x509v->enabled = engine;
    // The script gives one scripted answer, so the only recipient's check returns 20108 whenever
    // the engine is enabled.
    x509v->answerCount = 1;
    x509v->answers[0].result = 20108;
    EXPECT_EQ(Request("ONLYME", -1), 0);
    EXPECT_TRUE(OutputWritten());
    EXPECT_NE(Report().find(warning), std::string::npos) << Report();
  }
}

TEST_F(EncryptionRequestTest, RecipientListsNeedAnAddressBook) {
  SessionHolds({encrypt});
  // "ONLY" is too short to mean ONLYME: it is a list of one name.
  for (const char* options : {"ONLY", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(options ? options : "(no options)");
    // A null options pointer is passed with a length of zero.
    EXPECT_EQ(Request(options, options ? 4 : 0), 20200);
    EXPECT_FALSE(OutputWritten());
    EXPECT_EQ(report, nullptr);
  }
}

TEST_F(EncryptionRequestTest, TheAddressBookAddsItsRecipientsAfterTheOwnCertificate) {
  SessionHolds({encrypt});
  const std::vector<X509*> chosen = {signer, qualified};
  WithAddressBook(&chosen);
  struct Case {
    const char* options;
    int64_t length;
  } cases[] = {{nullptr, 0}, {"ONLY", 4}, {"mario.rossi@example.it;anna", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "(the user's choice)");
    ASSERT_EQ(Request(c.options, c.length), 0);
    EXPECT_EQ(RecipientCount(), 3);
    EXPECT_EQ(OpensslDecrypt("encrypt"), EnvelopeFixtures::CONTENT);
    EXPECT_EQ(OpensslDecrypt("signer"), EnvelopeFixtures::CONTENT);
    EXPECT_NE(Report().find("label=\"Destinatari :3 \" status=\"0\""), std::string::npos) << Report();
  }
}

TEST_F(EncryptionRequestTest, CancelledChoiceOrNobodyAtAllWritesNothing) {
  SessionHolds({signer});  // no own encryption certificate
  WithAddressBook(nullptr);
  // The address book is loaded but has no recipients file, which counts as a cancel.
  EXPECT_EQ(Request(nullptr, 0), 20202);
  EXPECT_FALSE(OutputWritten());

  // An empty recipients file gives the address book a choice with no certificates; with no own
  // encryption certificate either, nobody is left to encrypt for.
  WriteFile(dir / "destinatari.txt", "");
  setenv("LUMADEX_TEST_ENGINE_RECIPIENTS", (dir / "destinatari.txt").c_str(), 1);
  EXPECT_EQ(Request("nessuno", -1), 20123);
  EXPECT_FALSE(OutputWritten());
  EXPECT_EQ(report, nullptr);
}

TEST_F(EncryptionRequestTest, AFailedEncryptionIsReportedAndWritesNothing) {
  SessionHolds({encrypt});
  // Points input at a file that does not exist, so the envelope itself fails with 1, as in the
  // caller's-own test, while the report still records the failure with status 1.
  input = dir / "mancante.txt";
  EXPECT_EQ(Request("ONLYME", -1), 1);
  EXPECT_FALSE(OutputWritten());
  EXPECT_NE(Report().find("label=\"Destinatari :1 Errore durante la cifra\" status=\"1\""), std::string::npos)
      << Report();
}

// ---- End to end through the exports of the staged library, with the PKCS#12 engine's keys. ----

class EncryptionExportsTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  void SetUp() override {
    library.AddPlugin(TEST_P12_ENGINE_PATH, "VtrP12Engine.so");
    library.UnloadWhenDone();
    // A config line that enables the PKCS#12 plugin, ending in CRLF, with the backslashes escaped
    // in the C++ literal.
    std::ofstream(dir / "start.cfg", std::ios::binary) << "Plugins\\Pkcs12Plugin\\enabled=1\r\n";
  }

  // The library started and logged in to the PKCS#12 file of that kind of the test PKI.
  int StartAs(const std::string& kind) {
    // Returns -1 when initialisation does not return 1; otherwise it returns what Login returns,
    // which the tests expect to be 0.
    if (Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, (dir / "start.cfg").c_str()) != 1)
      return -1;
    return Fn<decltype(&Login)>("Login")(0, "P12_ENGINE", SharedTestPki().P12(kind).c_str(),
                                         lumadex::testsupport::TestPki::PASSWORD, nullptr);
  }

  struct Opened {
    int result = -1;
    bool written = false;
    std::string content;
  };
  // The library allocates the output, so it is freed through the library's own
  // SafeDeleteCharArray; written records only whether any array came back at all.
  Opened Open(const std::string& envelope) {
    char* out = nullptr;
    int outLength = 0;
    Opened opened;
    opened.result = Fn<decltype(&Pkcs7OpenBuffer)>("Pkcs7OpenBuffer")(
        envelope.data(), static_cast<int>(envelope.size()), &out, &outLength, 0, nullptr);
    opened.written = out != nullptr;
    if (out) opened.content.assign(out, static_cast<size_t>(outLength));
    Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(out);
    return opened;
  }
};

TEST_F(EncryptionExportsTest, AnEnvelopeForOneselfOpensWithTheTokensKeyAndNoOneElses) {
  ASSERT_EQ(StartAs("encrypt"), 0);
  const std::string content = EnvelopeFixtures::CONTENT;
  char* envelope = nullptr;
  int envelopeLength = 0;
  char* report = nullptr;
  ASSERT_EQ(Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(content.data(), static_cast<int>(content.size()),
                                                                  &envelope, &envelopeLength, 1, "ONLYME", -1, 0, 0,
                                                                  0, 0, OUTPUT_FORMAT_DER, &report, 1),
            0);
  ASSERT_NE(envelope, nullptr);
  const std::string der(envelope, static_cast<size_t>(envelopeLength));
  EXPECT_NE(std::string(report ? report : "").find("<RECIPIENTS"), std::string::npos);
  Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(envelope);
  Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(report);

  Opened mine = Open(der);
  EXPECT_EQ(mine.result, 0);
  EXPECT_EQ(mine.content, content);

  // The encrypted content closes the envelope: its padding byte is flipped through the last
  // byte of the block before it.
  std::string tampered = der;
  // DER ends with the encrypted content, so the padding-byte flip from the damaged-envelope cases
  // applies here to the whole buffer.
  tampered[tampered.size() - 9] ^= 0x80;
  Opened damaged = Open(tampered);
  EXPECT_EQ(damaged.result, 20109);
  EXPECT_FALSE(damaged.written);
  // Cutting 20 bytes gives a different code from the flipped byte, 20102 instead of 20109, and
  // nothing is written.
  Opened truncated = Open(der.substr(0, der.size() - 20));
  EXPECT_EQ(truncated.result, 20102);
  EXPECT_FALSE(truncated.written);

  // What openssl encrypts for the same certificate opens too.
  WriteFile(dir / "chiaro.txt", content);
  int status = -1;
  RunTool({"openssl", "cms", "-encrypt", "-des3", "-binary", "-in", dir / "chiaro.txt", "-outform", "DER", "-out",
           dir / "openssl.p7m", SharedTestPki().CertPem("encrypt")},
          &status);
  ASSERT_EQ(status, 0);
  Opened theirs = Open(ReadFile(dir / "openssl.p7m"));
  EXPECT_EQ(theirs.result, 0);
  EXPECT_EQ(theirs.content, content);

  // Another user's token holds no key the envelope was made for.
  ASSERT_EQ(Fn<decltype(&Logout)>("Logout")(), 0);
  ASSERT_EQ(Fn<decltype(&Login)>("Login")(0, "P12_ENGINE", SharedTestPki().P12("signer").c_str(),
                                          lumadex::testsupport::TestPki::PASSWORD, nullptr),
            0);
  Opened stranger = Open(der);
  EXPECT_EQ(stranger.result, 20110);
  EXPECT_FALSE(stranger.written);
}

}  // namespace
