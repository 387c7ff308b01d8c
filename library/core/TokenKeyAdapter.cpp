// The library's one user of OpenSSL's deprecated RSA interface: a key whose private operations
// are an engine's can only be built as a legacy RSA object with that engine's method.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "library/core/TokenKeyAdapter.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>

#include "engines/common/TokenFailure.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"

namespace {

thread_local int keyFailure = 0;

// The engine's method that a noting method stands for.
const RSA_METHOD* EngineMethod(const RSA* rsa) {
  return static_cast<const RSA_METHOD*>(RSA_meth_get0_app_data(RSA_get_method(rsa)));
}

// Right after the engine's operation failed, its reason is the newest error of the queue.
void NoteFailure() {
  if (const int code = PeekTokenFailure()) keyFailure = code;
}

int NotedPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  const int result = RSA_meth_get_priv_enc(EngineMethod(rsa))(length, from, to, rsa, padding);
  if (result < 0) NoteFailure();
  return result;
}

int NotedPrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  const int result = RSA_meth_get_priv_dec(EngineMethod(rsa))(length, from, to, rsa, padding);
  if (result < 0) NoteFailure();
  return result;
}

int NotedSign(int type, const unsigned char* digest, unsigned int length, unsigned char* signature,
              unsigned int* signatureLength, const RSA* rsa) {
  const int result = RSA_meth_get_sign(EngineMethod(rsa))(type, digest, length, signature, signatureLength, rsa);
  if (result != 1) NoteFailure();
  return result;
}

// The engine's method with its private operations noting their failures; the engine's own when
// the copy cannot be made. One per engine method, kept for the life of the process as the
// engines keep theirs: the table is never destroyed, as keys still in use at the exit point at
// its copies.
const RSA_METHOD* NotingMethod(const RSA_METHOD* engine) {
  static std::mutex mutex;
  static auto& made = *new std::map<const RSA_METHOD*, RSA_METHOD*>;
  std::lock_guard<std::mutex> lock(mutex);
  RSA_METHOD*& noting = made[engine];
  if (noting) return noting;
  RSA_METHOD* copy = RSA_meth_dup(engine);
  if (!copy) {
    made.erase(engine);
    return engine;
  }
  RSA_meth_set0_app_data(copy, const_cast<RSA_METHOD*>(engine));
  if (RSA_meth_get_priv_enc(engine)) RSA_meth_set_priv_enc(copy, NotedPrivateEncrypt);
  if (RSA_meth_get_priv_dec(engine)) RSA_meth_set_priv_dec(copy, NotedPrivateDecrypt);
  if (RSA_meth_get_sign(engine)) RSA_meth_set_sign(copy, NotedSign);
  noting = copy;
  return noting;
}

}  // namespace

int TakeKeyFailure() {
  const int code = keyFailure;
  keyFailure = 0;
  return code;
}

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
  EVP_PKEY* key = TokenKeyFromCertificate(cert, NotingMethod(method));
  if (!key) WriteLog(LOG_LEVEL_ERROR, 0, "Chiave del supporto %s non utilizzabile", engineName ? engineName : "");
  return key;
}
