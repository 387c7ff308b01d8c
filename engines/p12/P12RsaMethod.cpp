// OpenSSL 3 offers no replacement for RSA_METHOD that keeps callers' EVP_PKEY objects working
// unchanged, so the deprecated calls stay, all of them in this file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engines/p12/P12RsaMethod.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "engines/common/TokenRsaMethod.h"
#include "engines/p12/P12Sessions.h"

namespace {

constexpr int KEY_REF_ENTRY = 0;

// The session's private key as an RSA object with OpenSSL's own method; the caller frees both.
RSA* PrivateRsa(const RSA* rsa, EVP_PKEY** key) {
  *key = KeyForOperation(RSA_get_ex_data(rsa, KEY_REF_ENTRY), RSA_get0_n(rsa));
  RSA* privateRsa = *key ? EVP_PKEY_get1_RSA(*key) : nullptr;
  if (!privateRsa) {
    EVP_PKEY_free(*key);
    *key = nullptr;
  }
  return privateRsa;
}

using PrivateOperation = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

int RunPrivate(PrivateOperation operation, int length, const unsigned char* from, unsigned char* to, RSA* rsa,
               int padding) {
  EVP_PKEY* key = nullptr;
  RSA* privateRsa = PrivateRsa(rsa, &key);
  if (!privateRsa) return -1;
  int result = operation(length, from, to, privateRsa, padding);
  RSA_free(privateRsa);
  EVP_PKEY_free(key);
  return result;
}

int PrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return RunPrivate(RSA_private_encrypt, length, from, to, rsa, padding);
}

int PrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return RunPrivate(RSA_private_decrypt, length, from, to, rsa, padding);
}

int Sign(int type, const unsigned char* digest, unsigned int digestLength, unsigned char* signature,
         unsigned int* signatureLength, const RSA* rsa) {
  EVP_PKEY* key = nullptr;
  RSA* privateRsa = PrivateRsa(rsa, &key);
  if (!privateRsa) return 0;
  int result = RSA_sign(type, digest, digestLength, signature, signatureLength, privateRsa);
  RSA_free(privateRsa);
  EVP_PKEY_free(key);
  return result;
}

// The public key object of the certificate itself (not a copy): what the library reads the
// reference from.
RSA* CertificateRsa(X509* cert) {
  EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert) : nullptr;
  return publicKey && EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA ? EVP_PKEY_get1_RSA(publicKey) : nullptr;
}

}  // namespace

const RSA_METHOD* P12RsaMethod() {
  // Lives as long as the process: the module is never unmapped, and keys may keep the method.
  static RSA_METHOD* method = CreateTokenRsaMethod("P12_RSA", PrivateEncrypt, PrivateDecrypt, Sign);
  return method;
}

bool AttachKeyRef(X509* cert, P12KeyRef* ref) {
  RSA* rsa = CertificateRsa(cert);
  if (!rsa) return false;
  bool ok = RSA_set_method(rsa, P12RsaMethod()) == 1 && RSA_set_ex_data(rsa, KEY_REF_ENTRY, ref) == 1;
  RSA_free(rsa);
  return ok;
}

void DetachKeyRef(X509* cert, const P12KeyRef* ref) {
  RSA* rsa = CertificateRsa(cert);
  if (!rsa) return;
  if (RSA_get_ex_data(rsa, KEY_REF_ENTRY) == ref) {
    RSA_set_ex_data(rsa, KEY_REF_ENTRY, nullptr);
    RSA_set_method(rsa, RSA_get_default_method());
  }
  RSA_free(rsa);
}
