// Puts a certificate into the user's "MY" certificate store.
#pragma once
#include <openssl/x509.h>

// 0 added (replacing the same certificate), 1 the store could not be opened, 3 the
// certificate has no DER encoding, 5 the store refused it. The local machine's store (machine
// 1) is the user's own: there is no store shared by every user.
int AddCertsToStore(X509* cert, int machine);
