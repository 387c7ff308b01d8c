// OpenSSL 3 offers no replacement for RSA_METHOD that keeps callers' EVP_PKEY objects working
// unchanged, so the deprecated calls that build the method stay, all of them here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engines/common/TokenRsaMethod.h"

#include <openssl/rsa.h>

namespace {

// RSA_FLAG_SIGN_VER is gone from OpenSSL 3's headers; the value keeps the method's flags as
// they have always been (0x61): no key check, external private key, own sign.
constexpr int FLAG_SIGN_VER = 0x0040;

int Init(RSA*) { return 1; }
int Finish(RSA*) { return 1; }

}  // namespace

RSA_METHOD* CreateTokenRsaMethod(const char* name, TokenPrivateOperation privateEncrypt,
                                 TokenPrivateOperation privateDecrypt, TokenSignOperation sign) {
  // The copy keeps OpenSSL's software public operations, exponentiations and verify.
  RSA_METHOD* method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  if (!method) return nullptr;
  RSA_meth_set1_name(method, name);
  RSA_meth_set_flags(method, RSA_METHOD_FLAG_NO_CHECK | RSA_FLAG_EXT_PKEY | FLAG_SIGN_VER);
  RSA_meth_set_priv_enc(method, privateEncrypt);
  RSA_meth_set_priv_dec(method, privateDecrypt);
  RSA_meth_set_sign(method, sign);
  RSA_meth_set_init(method, Init);
  RSA_meth_set_finish(method, Finish);
  RSA_meth_set_keygen(method, nullptr);
  return method;
}
