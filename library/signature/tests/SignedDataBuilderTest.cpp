// The signed-data builder on its own, with the test PKI's keys in software: what it embeds
// beside the signers (CRLs, certificates once) and what an envelope keeps when a signer cannot
// be made. Signatures through the exports are in SignatureCreationTest.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "library/signature/SignatureCreation.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "library/core/BaseConfig.h"
#include "library/core/OpenSslSetup.h"
#include "library/core/TokenKeyAdapter.h"
#include "library/signature/tests/SignatureFixtures.h"

namespace {

// A CRL of the test CA, empty but signed, as a certificate check would hand it over.
X509_CRL* CaCrl() {
  // Each call reloads the CA certificate and key and builds a v2 CRL (version value 1) with no
  // revoked entries, valid from now for one day; the caller owns the result.
  X509Ptr ca = LoadPkiCert("ca");
  PkeyPtr key = LoadPkiKey("ca");
  X509_CRL* crl = X509_CRL_new();
  ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.get()));
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  X509_CRL_sign(crl, key.get(), EVP_sha256());
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  return crl;
}

// Both refusals are installed, so signing fails whether it goes through the RSA sign hook or
// through raw private encryption.
int RefuseToSign(int, const unsigned char*, unsigned int, unsigned char*, unsigned int*, const RSA*) { return 0; }
int RefuseToEncrypt(int, const unsigned char*, unsigned char*, RSA*, int) { return -1; }

constexpr const char* CONTENT = "contenuto";
// Length of "contenuto" without its terminator: 9 characters.
constexpr int64_t CONTENT_LENGTH = 9;

int SignerCount(PKCS7* p7) { return sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7)); }
int CertCount(PKCS7* p7) { return sk_X509_num(p7->d.sign->cert); }
// The count is -1 when the envelope has no CRL stack, so it is clamped to 0; CertCount is not
// clamped.
int CrlCount(PKCS7* p7) { return std::max(0, sk_X509_CRL_num(p7->d.sign->crl)); }

class SignedDataBuilderTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the owners here come before the raw pointers
  // borrowed from them below. Everything is loaded afresh for each test.
  X509Ptr signerCert = LoadPkiCert("signer");
  X509Ptr qualifiedCert = LoadPkiCert("qualified");
  X509Ptr caCert = LoadPkiCert("ca");
  PkeyPtr signerPkey = LoadPkiKey("signer");
  PkeyPtr qualifiedPkey = LoadPkiKey("qualified");
  X509* signer = signerCert.get();
  X509* qualified = qualifiedCert.get();
  X509* ca = caCert.get();
  EVP_PKEY* signerKey = signerPkey.get();
  EVP_PKEY* qualifiedKey = qualifiedPkey.get();
  X509_CRL* crl = CaCrl();

  void SetUp() override {
    StartOpenSsl();
    // The setting is global, and one test changes it, so each test starts from 0.
    GetBaseConfig()->CadesSign = 0;
    ASSERT_TRUE(signer && qualified && ca && signerKey && qualifiedKey && crl);
  }
  // Only the CRL is a raw owned pointer; the certificates and keys free themselves.
  void TearDown() override { X509_CRL_free(crl); }
};

TEST_F(SignedDataBuilderTest, CrlsAndCertificatesAreEmbeddedOnce) {
  PKCS7* p7 = nullptr;
  ASSERT_EQ(CreateOrExtendSignedData(CONTENT, CONTENT_LENGTH, &p7, signerKey, signer, ca, DETACH_MODE_ATTACHED, 0,
                                     SIGN_MODE_NEW, 0, crl),
            0);
  ASSERT_NE(p7, nullptr);
  // The signer and the CA certificate that was passed in.
  EXPECT_EQ(CertCount(p7), 2);
  ASSERT_EQ(CrlCount(p7), 1);
  EXPECT_EQ(X509_CRL_match(sk_X509_CRL_value(p7->d.sign->crl, 0), crl), 0);

  // A parallel signer and a countersigner bring the same CRL and CA again, and a certificate
  // of their own.
  ASSERT_EQ(CreateOrExtendSignedData(nullptr, 0, &p7, qualifiedKey, qualified, ca, DETACH_MODE_ATTACHED, 0,
                                     SIGN_MODE_NEW, 0, crl),
            0);
  ASSERT_EQ(CreateOrExtendSignedData(nullptr, 0, &p7, signerKey, signer, nullptr, DETACH_MODE_ATTACHED, 0,
                                     SIGN_MODE_COUNTER_FIRST + 1, 0, crl),
            0);
  EXPECT_EQ(SignerCount(p7), 2);
  // The CRL and CA are not repeated, and the signer's certificate is already present, so only the
  // qualified certificate is added.
  EXPECT_EQ(CertCount(p7), 3);
  EXPECT_EQ(CrlCount(p7), 1);
  // The whole envelope still encodes, and verifies over its content.
  BIO* content = nullptr;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  BIO* out = BIO_new(BIO_s_mem());
  // With a null content BIO, the attached content is read from the envelope itself. The signer
  // certificates come from the envelope, and the chain ends at the CA in the store.
  EXPECT_EQ(PKCS7_verify(p7, nullptr, store, content, out, PKCS7_BINARY), 1);
  BIO_free(out);
  X509_STORE_free(store);
  EXPECT_GT(i2d_PKCS7(p7, nullptr), 0);
  PKCS7_free(p7);
}

TEST_F(SignedDataBuilderTest, WithCadesSignASignerWithoutItsSigningCertificateIsNoSignature) {
  // Names, serial and key, but no signature: nothing to encode and so nothing to identify.
  X509Ptr unencodable(X509_new());
  X509_set_subject_name(unencodable.get(), X509_get_subject_name(signer));
  X509_set_issuer_name(unencodable.get(), X509_get_issuer_name(signer));
  X509_set_serialNumber(unencodable.get(), X509_get_serialNumber(signer));
  X509_set_pubkey(unencodable.get(), X509_get0_pubkey(signer));
  // A certificate that was never signed does not encode; this confirms the case under test.
  ASSERT_LE(i2d_X509(unencodable.get(), nullptr), 0);
  for (int cades : {0, 1}) {
    SCOPED_TRACE(cades);
    GetBaseConfig()->CadesSign = cades;
    PKCS7* p7 = nullptr;
    EXPECT_EQ(CreateOrExtendSignedData(CONTENT, CONTENT_LENGTH, &p7, signerKey, unencodable.get(), nullptr,
                                       DETACH_MODE_ATTACHED, 0, SIGN_MODE_NEW, 0, nullptr),
              cades ? 1 : 0);
    // With CadesSign set the call returns 1 and hands out no envelope; without it an envelope is
    // made.
    EXPECT_EQ(p7 != nullptr, cades == 0);
    PKCS7_free(p7);
  }
}

TEST_F(SignedDataBuilderTest, AnEnvelopeKeepsItsSignersWhenASignerCannotBeMade) {
  PKCS7* p7 = nullptr;
  ASSERT_EQ(CreateOrExtendSignedData(CONTENT, CONTENT_LENGTH, &p7, signerKey, signer, nullptr, DETACH_MODE_ATTACHED,
                                     0, SIGN_MODE_NEW, 0, nullptr),
            0);
  // The encoded size is recorded so the failing calls below can be shown not to have changed the
  // envelope.
  const int encoded = i2d_PKCS7(p7, nullptr);

  // A token key whose private operations are refused.
  RSA_METHOD* refusing = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  RSA_meth_set_sign(refusing, RefuseToSign);
  RSA_meth_set_priv_enc(refusing, RefuseToEncrypt);
  EVP_PKEY* refusedKey = TokenKeyFromCertificate(qualified, refusing);
  ASSERT_NE(refusedKey, nullptr);

  PKCS7* enveloped = PKCS7_new();
  PKCS7_set_type(enveloped, NID_pkcs7_enveloped);
  // Every case passes the CA and the CRL, so a failure that still added them would show in the
  // counts below. The expected values are the function's return codes as given.
  struct Case {
    const char* what;
    PKCS7** envelope;
    EVP_PKEY* key;
    int detachMode;
    int mode;
    int result;
  } cases[] = {
      {"parallel signer, key refused", &p7, refusedKey, DETACH_MODE_ATTACHED, SIGN_MODE_NEW, 1},
      {"countersigner, key refused", &p7, refusedKey, DETACH_MODE_ATTACHED, SIGN_MODE_COUNTER_FIRST, 1},
      {"countersignature of a signer not there", &p7, qualifiedKey, DETACH_MODE_ATTACHED, SIGN_MODE_COUNTER_FIRST + 1,
       1},
      {"time stamp on a signer not there", &p7, nullptr, DETACH_MODE_ATTACHED, SIGN_MODE_TIMESTAMP_FIRST + 3, 1},
      {"detached data for an attached envelope", &p7, qualifiedKey, DETACH_MODE_DETACHED, SIGN_MODE_NEW, 20105},
      {"digest mode on an attached envelope", &p7, qualifiedKey, DETACH_MODE_PDF_DIGEST, SIGN_MODE_NEW, 20105},
      {"not signed data", &enveloped, qualifiedKey, DETACH_MODE_ATTACHED, SIGN_MODE_NEW, 20103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CreateOrExtendSignedData(nullptr, 0, c.envelope, c.key, qualified, ca, c.detachMode, 0, c.mode, 0, crl),
              c.result);
  }
  EXPECT_EQ(SignerCount(p7), 1);
  EXPECT_EQ(CertCount(p7), 1);
  EXPECT_EQ(CrlCount(p7), 0);
  // One signer, one certificate (the first call passed no CA), no CRL, and the same encoded size
  // as before.
  EXPECT_EQ(i2d_PKCS7(p7, nullptr), encoded);

  // A new envelope is not handed out either.
  PKCS7* none = nullptr;
  EXPECT_EQ(CreateOrExtendSignedData(CONTENT, CONTENT_LENGTH, &none, refusedKey, qualified, nullptr,
                                     DETACH_MODE_ATTACHED, 0, SIGN_MODE_NEW, 0, nullptr),
            1);
  EXPECT_EQ(none, nullptr);
  // Digest mode with no data and no envelope also fails without handing one out.
  EXPECT_EQ(CreateOrExtendSignedData(nullptr, 0, &none, qualifiedKey, qualified, nullptr, DETACH_MODE_PDF_DIGEST, 0,
                                     SIGN_MODE_NEW, 0, nullptr),
            1);
  EXPECT_EQ(none, nullptr);

  PKCS7_free(enveloped);
  PKCS7_free(p7);
  // The key is freed before the method it uses.
  EVP_PKEY_free(refusedKey);
  RSA_meth_free(refusing);
}

}  // namespace
