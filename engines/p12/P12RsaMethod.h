// The RSA method "P12_RSA": the public-key object of a session's certificate stands for the
// private key kept in the session, whose operations run here. The one place of the engine that
// uses OpenSSL's deprecated RSA interface.
#pragma once

#include <openssl/types.h>

struct P12KeyRef;

const RSA_METHOD* P12RsaMethod();

// Sets P12_RSA on the certificate's RSA public key and attaches ref as its extra-data entry 0;
// false for a key that is not RSA.
bool AttachKeyRef(X509* cert, P12KeyRef* ref);
// Takes ref off the certificate again (when it still carries it) and gives the key back its
// default method.
void DetachKeyRef(X509* cert, const P12KeyRef* ref);
