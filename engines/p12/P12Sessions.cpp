/*
 * Keeps the open sessions in one process-wide list guarded by storeMutex, and ties each
 * certificate's RSA public key to the private key paired with it. AddSession numbers a session and
 * attaches a P12KeyRef to each certificate that has a key. The RSA method later calls
 * KeyForOperation, which maps that reference, or else the modulus, back to a key of a live
 * session. ReleaseSession and ResetSessions free sessions only after the lock is released, and a
 * session's destructor detaches its references before its certificates and keys go.
 */
#include "engines/p12/P12Sessions.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "engines/p12/P12RsaMethod.h"

namespace {

std::mutex storeMutex;
std::vector<std::unique_ptr<P12Session>> sessions;
int counter = 0;

// Linear search by id. It takes no lock itself, so the caller must already hold storeMutex.
P12Session* Find(int id) {
  for (auto& s : sessions)
    if (s->id == id) return s.get();
  return nullptr;
}

// False when modulus is null or the key has no RSA modulus to read, so a non-RSA key never
// matches.
bool SameModulus(EVP_PKEY* key, const BIGNUM* modulus) {
  BIGNUM* n = nullptr;
  bool same = modulus && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) && BN_cmp(n, modulus) == 0;
  BN_free(n);
  return same;
}

}  // namespace

P12Session::~P12Session() {
  // Certificates handed out may outlive the session: they must not point at freed references.
  for (auto& ref : refs) DetachKeyRef(sk_X509_value(certs, ref->index), ref.get());
  refs.clear();
  // Must come after the detach loop, which reads each certificate out of certs. Freeing the stack
  // first would leave that loop reading freed certificates.
  sk_X509_pop_free(certs, X509_free);
  sk_X509_pop_free(chain, X509_free);
  for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  OPENSSL_cleanse(password, sizeof password);
}

void ResetSessions() {
  std::vector<std::unique_ptr<P12Session>> released;
  {
    std::lock_guard<std::mutex> lock(storeMutex);
    // The swapped-out sessions are destroyed when released leaves scope, after the lock_guard has
    // already unlocked.
    released.swap(sessions);
    counter = 0;
  }
}

int AddSession(std::unique_ptr<P12Session> session) {
  std::lock_guard<std::mutex> lock(storeMutex);
  session->id = counter++;
  // Pairs the i-th certificate with the i-th key up to the shorter of the two counts. With 3
  // certificates and 2 keys, only indexes 0 and 1 get a reference. A reference whose AttachKeyRef
  // fails, as for a non-RSA key, is dropped here, so refs may be shorter than keys.
  for (int i = 0; i < sk_X509_num(session->certs) && i < static_cast<int>(session->keys.size()); ++i) {
    auto ref = std::make_unique<P12KeyRef>(P12KeyRef{i, session->id, session->keys[static_cast<size_t>(i)]});
    X509* cert = sk_X509_value(session->certs, i);
    X509_check_purpose(cert, -1, 0);  // decodes the extensions, so that callers read the key usage
    if (AttachKeyRef(cert, ref.get())) session->refs.push_back(std::move(ref));
  }
  int id = session->id;
  sessions.push_back(std::move(session));
  return id;
}

bool WithSession(int id, const std::function<void(P12Session&)>& fn) {
  std::lock_guard<std::mutex> lock(storeMutex);
  P12Session* s = Find(id);
  if (!s) return false;
  fn(*s);
  return true;
}

bool ReleaseSession(int id) {
  std::unique_ptr<P12Session> released;
  {
    std::lock_guard<std::mutex> lock(storeMutex);
    auto it = std::find_if(sessions.begin(), sessions.end(), [id](const auto& s) { return s->id == id; });
    if (it == sessions.end()) return false;
    // Another holder still counts on the session, so it stays listed. The call still succeeds.
    if (--(*it)->refCount > 0) return true;
    released = std::move(*it);
    sessions.erase(it);
  }
  return true;
}

std::vector<int> SessionIds() {
  std::lock_guard<std::mutex> lock(storeMutex);
  std::vector<int> ids;
  for (auto& s : sessions) ids.push_back(s->id);
  return ids;
}

EVP_PKEY* KeyForOperation(const void* reference, const BIGNUM* modulus) {
  std::lock_guard<std::mutex> lock(storeMutex);
  EVP_PKEY* key = nullptr;
  // The pointer is only trusted while a live session owns it; the modulus check keeps a reused
  // address from reaching another certificate's key.
  for (auto& s : sessions) {
    for (auto& ref : s->refs) {
      if (ref.get() != reference) continue;
      P12Session* owner = Find(ref->sessionId);
      if (owner && ref->index < static_cast<int>(owner->keys.size()))
        key = owner->keys[static_cast<size_t>(ref->index)];
    }
  }
  // A reference found through the first pass is still dropped when its key's modulus differs from
  // the object's. The search then falls back to modulus matching.
  if (key && !SameModulus(key, modulus)) key = nullptr;
  // An RSA object built afresh from the certificate may carry no reference at all.
  for (size_t i = 0; !key && i < sessions.size(); ++i)
    for (EVP_PKEY* candidate : sessions[i]->keys)
      if (SameModulus(candidate, modulus)) {
        key = candidate;
        break;
      }
  // The extra reference lets the caller keep using the key after the lock is gone, even if the
  // session is freed meanwhile.
  if (key) EVP_PKEY_up_ref(key);
  return key;
}
