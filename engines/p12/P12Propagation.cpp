// Certificate propagation: the file's certificates in the user's "MY" store for as long as they
// are wanted there. The store keeps certificates only; the private keys stay in the file.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>

#include "engines/common/ModuleLog.h"
#include "engines/p12/P12BagReader.h"
#include "engines/p12/P12Common.h"
#include "engines/p12/P12Entries.h"
#include "engines/p12/P12Files.h"
#include "engines/p12/P12Memory.h"
#include "engines/p12/P12Sessions.h"
#include "platform/CertStore.h"

namespace {

constexpr int OP_REMOVE = 29;

struct CertsFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertsFree>;

bool AppendCopies(STACK_OF(X509)* to, const STACK_OF(X509)* from) {
  for (int i = 0; i < sk_X509_num(from); ++i) {
    X509* cert = sk_X509_value(from, i);
    if (!X509_up_ref(cert)) return false;
    if (!sk_X509_push(to, cert)) {
      X509_free(cert);
      return false;
    }
  }
  return true;
}

// What a propagation adds: every certificate of the file as it is on disk now.
int ImportFile(const char* file, const char* password, STACK_OF(X509)* out) {
  PKCS12* read = nullptr;
  Secret opened;
  int rc = OpenFile(password, file, &read, nullptr, opened.text);
  Pkcs12Ptr p12(read);
  if (rc != P12_OK) return rc;
  P12Contents contents;
  bool imported = ParsePkcs12(p12.get(), opened.text, &contents) && AppendCopies(out, contents.certs) &&
                  AppendCopies(out, contents.chain);
  ERR_clear_error();
  return imported ? P12_OK : P12_IMPORT_FAILED;
}

int Propagate(int session, int op) {
  if (op < 20 || (op > 23 && op != OP_REMOVE)) {
    // An unknown session is reported before an unknown operation.
    if (!WithSession(session, [](P12Session&) {})) return P12_UNKNOWN_SESSION;
    return P12_NOT_SUPPORTED;
  }
  Certs certs(sk_X509_new_null());
  char file[P12_PATH_SIZE] = {};
  Secret password;
  bool copied = true;
  bool known = WithSession(session, [&](P12Session& s) {
    // Removal works from the session's own certificates: the file may have moved or changed its
    // password since the certificates were added.
    if (op == OP_REMOVE) copied = AppendCopies(certs.get(), s.certs) && AppendCopies(certs.get(), s.chain);
    strcpy(file, s.file);
    memcpy(password.text, s.password, sizeof password.text);
  });
  if (!known) return P12_UNKNOWN_SESSION;
  if (!certs || !copied) return P12_IMPORT_FAILED;

  int rc = P12_OK;
  if (op != OP_REMOVE) {
    if (op == 22 || op == 23 || p12Settings.strongProtection)
      ModuleLog(3, 0, "P12Plugin strong key protection requested: keys are not copied to the store");
    rc = ImportFile(file, password.text, certs.get());
  }
  if (rc != P12_OK) return rc;

  std::unique_ptr<platform::CertStore> store = platform::CertStore::Open("MY");
  if (!store) return P12_STORE_OPEN_FAILED;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    X509* cert = sk_X509_value(certs.get(), i);
    if (op == OP_REMOVE)
      store->Remove(cert);
    else if (!store->Add(cert))
      rc = P12_STORE_ADD_FAILED;
  }
  return rc;
}

}  // namespace

int P12LaunchFunction(int session, int op, HWND, intptr_t) {
  ModuleLog(3, 0, "P12Plugin start p12_launch_function op=%d", op);
  int rc = Propagate(session, op);
  char text[64];
  snprintf(text, sizeof text, "P12Plugin end p12_launch_function op=%d", op);
  return TraceEnd(rc, text);
}
