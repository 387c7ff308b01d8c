/*
 * Checks AddCertsToStore against the platform's MY store. A certificate added twice is stored
 * once. A null certificate, or one with no public key, gives 3. A data folder that cannot hold the
 * store gives 1.
 */
#include "library/core/UserCertStore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>

#include "platform/CertStore.h"
#include "testing/TempDir.h"

namespace {

// Builds a P-256 certificate that is self-signed, has serial 7 and is valid for one hour from now.
// The test needs only a certificate that encodes and compares, not any particular issuer.
X509* SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Mario Rossi"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

TEST(AddCertsToStore, PutsTheCertificateIntoTheUsersMyStoreOnce) {
  TempDir dir;
  // The last case below shows the store living under XDG_DATA_HOME, so pointing it at a new
  // temporary folder starts the test with an empty MY store.
  setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  X509* cert = SelfSigned();
  EXPECT_EQ(AddCertsToStore(cert, 0), 0);
  // The second argument differs, yet the store must still hold exactly one copy, and the repeated
  // add also reports 0.
  EXPECT_EQ(AddCertsToStore(cert, 1), 0);
  auto store = platform::CertStore::Open("MY");
  ASSERT_NE(store, nullptr);
  STACK_OF(X509)* all = store->Enumerate();
  ASSERT_EQ(sk_X509_num(all), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(all, 0), cert), 0);
  sk_X509_pop_free(all, X509_free);

  EXPECT_EQ(AddCertsToStore(nullptr, 0), 3);
  X509* unsigned_ = X509_new();  // no public key: nothing to encode
  EXPECT_EQ(AddCertsToStore(unsigned_, 0), 3);
  X509_free(unsigned_);

  // A data folder that cannot hold the store's folder.
  std::ofstream(dir / "file") << "x";
  setenv("XDG_DATA_HOME", (dir / "file").c_str(), 1);
  EXPECT_EQ(AddCertsToStore(cert, 0), 1);
  // Clears the variable so that later tests in the process do not inherit the path of a plain
  // file.
  unsetenv("XDG_DATA_HOME");
  X509_free(cert);
}

}  // namespace
