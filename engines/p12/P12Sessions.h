// The engine's open PKCS#12 files and the key references their certificates carry.
#pragma once

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <vector>

#include "engines/p12/P12Codes.h"
#include "engines/p12/ProtectedP12.h"
#include "library/core/EngineData.h"

// Attached to a certificate's public key: the private-key operations find the session's key by it.
struct P12KeyRef {
  int index;
  int sessionId;
  EVP_PKEY* key;
};

struct P12Session {
  int id = 0;
  int refCount = 1;
  char file[P12_PATH_SIZE] = {};
  P12Digest digest = {};            // of the file's bytes as the session read them
  STACK_OF(X509)* certs = nullptr;  // handed out by GetCertList; owned here
  std::vector<EVP_PKEY*> keys;      // the i-th belongs to the i-th certificate
  STACK_OF(X509)* chain = nullptr;
  PseNotifyCallback notify = nullptr;
  char password[P12_PASSWORD_SIZE] = {};  // wiped with the session
  std::vector<std::unique_ptr<P12KeyRef>> refs;

  P12Session() = default;
  P12Session(const P12Session&) = delete;
  P12Session& operator=(const P12Session&) = delete;
  ~P12Session();
};

// Releases every session and restarts the id counter at 0.
void ResetSessions();
// Gives the session the next id, attaches a key reference to each certificate, keeps it and
// returns the id.
int AddSession(std::unique_ptr<P12Session> session);
// Runs fn on the session under the store's lock (fn must not call back into the store); false
// when there is no such session.
bool WithSession(int id, const std::function<void(P12Session&)>& fn);
// Lowers the reference count and frees the session at 0; false for an unknown session.
bool ReleaseSession(int id);
std::vector<int> SessionIds();

// The private key for an operation on an RSA object carrying reference (its entry 0, possibly
// null or stale) and modulus: the referenced session's key when the reference is live and the
// moduli agree, else the key of any open session with that modulus. The caller frees it; null
// when no open session holds the key.
EVP_PKEY* KeyForOperation(const void* reference, const BIGNUM* modulus);
