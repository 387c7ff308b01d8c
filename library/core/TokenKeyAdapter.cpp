// The library's one user of OpenSSL's deprecated RSA interface: a key whose private operations
// are an engine's can only be built as a legacy RSA object with that engine's method.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "library/core/TokenKeyAdapter.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "library/core/EngineHost.h"
#include "library/core/Log.h"

EVP_PKEY* TokenKeyFromCertificate(X509* cert, const RSA_METHOD* method) {
  if (!cert || !method) return nullptr;
  EVP_PKEY* certificateKey = X509_get0_pubkey(cert);
  if (!certificateKey || EVP_PKEY_get_base_id(certificateKey) != EVP_PKEY_RSA) return nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  RSA* rsa = nullptr;
  EVP_PKEY* key = nullptr;
  if (!EVP_PKEY_get_bn_param(certificateKey, OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(certificateKey, OSSL_PKEY_PARAM_RSA_E, &e) || !(rsa = RSA_new()) ||
      !RSA_set0_key(rsa, n, e, nullptr)) {
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    return nullptr;
  }
  // An engine that attached a reference to its key (entry 0 of the certificate's own RSA object)
  // finds it here too. The modulus and the reference are in place before the method's init sees
  // the key; the method's flags go with it, as for a key made by the method itself.
  if (const RSA* own = EVP_PKEY_get0_RSA(certificateKey)) RSA_set_app_data(rsa, RSA_get_app_data(own));
  RSA_set_method(rsa, method);
  RSA_set_flags(rsa, RSA_meth_get_flags(method));
  // The method must be set before the key is wrapped: that is when OpenSSL decides that the
  // key's operations stay with the RSA object instead of a provider.
  if (!(key = EVP_PKEY_new()) || !EVP_PKEY_assign_RSA(key, rsa)) {
    EVP_PKEY_free(key);
    RSA_free(rsa);
    return nullptr;
  }
  return key;
}

EVP_PKEY* SessionKeyObject(const char* engineName, X509* cert) {
  if (!cert) return nullptr;
  const RSA_METHOD* method = EnginePseRsaMethod(engineName);
  EVP_PKEY* certificateKey = X509_get0_pubkey(cert);
  // Without a method of the engine, or for a key that is not RSA, the key object is the
  // certificate's own key: operations that need the private key then fail as they should.
  if (!method || !certificateKey || EVP_PKEY_get_base_id(certificateKey) != EVP_PKEY_RSA) {
    WriteLog(LOG_LEVEL_WARNING, 0, "Supporto %s: nessun metodo per la chiave del certificato", engineName ? engineName : "");
    return X509_get_pubkey(cert);
  }
  EVP_PKEY* key = TokenKeyFromCertificate(cert, method);
  if (!key) WriteLog(LOG_LEVEL_ERROR, 0, "Chiave del supporto %s non utilizzabile", engineName ? engineName : "");
  return key;
}
