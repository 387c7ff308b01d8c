// The one test file with OpenSSL's deprecated RSA calls, as the library's adapter has them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "engines/p12/tests/P12TestSupport.h"

namespace p12test {

EVP_PKEY* EngineKey(X509* cert, const RSA_METHOD* method, bool withReference) {
  const RSA* certificateRsa = EVP_PKEY_get0_RSA(X509_get0_pubkey(cert));
  if (!certificateRsa) return nullptr;
  RSA* rsa = RSA_new();
  RSA_set0_key(rsa, BN_dup(RSA_get0_n(certificateRsa)), BN_dup(RSA_get0_e(certificateRsa)), nullptr);
  // The method goes on before the key is wrapped, so that OpenSSL takes the key for a foreign one.
  RSA_set_method(rsa, method);
  if (withReference) RSA_set_ex_data(rsa, 0, RSA_get_ex_data(certificateRsa, 0));
  EVP_PKEY* key = EVP_PKEY_new();
  EVP_PKEY_assign_RSA(key, rsa);
  return key;
}

}  // namespace p12test
