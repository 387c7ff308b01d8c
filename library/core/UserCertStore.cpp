/*
 * Adds one certificate to the user's MY store; the store is opened before the certificate is
 * checked.
 */
#include "library/core/UserCertStore.h"

#include "platform/CertStore.h"

int AddCertsToStore(X509* cert, int) {
  std::unique_ptr<platform::CertStore> store = platform::CertStore::Open("MY");
  if (!store) return 1;
  if (!cert || i2d_X509(cert, nullptr) <= 0) return 3;
  return store->Add(cert) ? 0 : 5;
}
