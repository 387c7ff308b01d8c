// The RSA method "P11BASE_RSA": the public-key object of a token certificate stands for its
// private key, whose operations run on the token. The one place of the engine that uses
// OpenSSL's deprecated RSA interface.
#pragma once

#include <openssl/types.h>

struct P11KeyRef;

const RSA_METHOD* P11RsaMethod();

// Sets P11BASE_RSA on the certificate's RSA public key and attaches ref as its extra-data entry
// 0; false for a key that is not RSA.
bool AttachKeyRef(X509* cert, P11KeyRef* ref);
