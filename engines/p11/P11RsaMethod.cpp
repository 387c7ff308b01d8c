// OpenSSL 3 offers no replacement for RSA_METHOD that keeps callers' EVP_PKEY objects working
// unchanged, so the deprecated calls stay, all of them in this file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engines/p11/P11RsaMethod.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "engines/common/TokenRsaMethod.h"
#include "engines/common/ModuleLog.h"
#include "engines/p11/P11KeyOperations.h"

namespace {

constexpr int KEY_REF_ENTRY = 0;
constexpr int MD5_SHA1_LENGTH = 36;

// The DER DigestInfo of the digest (the MD5 and SHA-1 pair as it stands); empty for a type
// without an object identifier or a wrong length.
std::vector<unsigned char> DigestInfo(int type, const unsigned char* digest, unsigned int length) {
  if (type == NID_md5_sha1) {
    if (length != MD5_SHA1_LENGTH) return {};
    return std::vector<unsigned char>(digest, digest + length);
  }
  const ASN1_OBJECT* algorithm = OBJ_nid2obj(type);
  if (!algorithm || OBJ_length(algorithm) == 0) return {};
  std::vector<unsigned char> encoding;
  X509_SIG* info = X509_SIG_new();
  X509_ALGOR* algor = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(info, &algor, &value);
  if (info && X509_ALGOR_set0(algor, OBJ_dup(algorithm), V_ASN1_NULL, nullptr) &&
      ASN1_OCTET_STRING_set(value, digest, static_cast<int>(length))) {
    unsigned char* der = nullptr;
    int derLength = i2d_X509_SIG(info, &der);
    if (derLength > 0) encoding.assign(der, der + derLength);
    OPENSSL_clear_free(der, derLength > 0 ? static_cast<size_t>(derLength) : 0);
  }
  X509_SIG_free(info);
  return encoding;
}

int Sign(int type, const unsigned char* digest, unsigned int digestLength, unsigned char* signature,
         unsigned int* signatureLength, const RSA* rsa) {
  std::vector<unsigned char> encoding = DigestInfo(type, digest, digestLength);
  const unsigned long room = static_cast<unsigned long>(RSA_size(rsa));
  int ok = 0;
  if (encoding.empty()) {
    ModuleLog(1, 0, "Firma: algoritmo di digest %d non gestito", type);
  } else if (encoding.size() - 1 <= room) {
    unsigned long length = room;
    ok = SignOnToken(RSA_get_ex_data(rsa, KEY_REF_ENTRY), RSA_get0_n(rsa), encoding.data(), encoding.size(),
                     signature, &length, false);
    *signatureLength = ok ? static_cast<unsigned int>(length) : 0;
  }
  OPENSSL_cleanse(encoding.data(), encoding.size());
  return ok;
}

int PrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  if (padding != RSA_PKCS1_PADDING || length < 0) return -1;
  unsigned long out = static_cast<unsigned long>(RSA_size(rsa));
  return SignOnToken(RSA_get_ex_data(rsa, KEY_REF_ENTRY), RSA_get0_n(rsa), from, static_cast<unsigned long>(length),
                     to, &out, true)
             ? static_cast<int>(out)
             : -1;
}

int PrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  if (padding != RSA_PKCS1_PADDING || length < 0) return -1;
  // The room OpenSSL gives for a private decryption: the modulus' size.
  return DecryptOnToken(RSA_get_ex_data(rsa, KEY_REF_ENTRY), RSA_get0_n(rsa), from, static_cast<unsigned long>(length),
                        to, static_cast<unsigned long>(RSA_size(rsa)));
}

}  // namespace

const RSA_METHOD* P11RsaMethod() {
  // Lives as long as the process: the module is never unmapped, and keys may keep the method.
  static RSA_METHOD* method = CreateTokenRsaMethod("P11BASE_RSA", PrivateEncrypt, PrivateDecrypt, Sign);
  return method;
}

bool AttachKeyRef(X509* cert, P11KeyRef* ref) {
  EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert) : nullptr;
  RSA* rsa = publicKey && EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA ? EVP_PKEY_get1_RSA(publicKey) : nullptr;
  if (!rsa) return false;
  bool ok = RSA_set_method(rsa, P11RsaMethod()) == 1 && RSA_set_ex_data(rsa, KEY_REF_ENTRY, ref) == 1;
  RSA_free(rsa);
  return ok;
}
