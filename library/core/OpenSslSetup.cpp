#include "library/core/OpenSslSetup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <mutex>

namespace {

struct OidEntry {
  LumadexOid id;
  const char* oid;
  const char* sn;
  const char* ln;
};

const OidEntry OIDS[] = {
    {LumadexOid::TsToken, "1.2.840.113549.1.9.16.2.14", "TsToken", "TsToken"},
    {LumadexOid::Dir, "2.5.29.28", "Dir", "Dir"},
    {LumadexOid::SubjDirAttrs, "2.5.29.9", "SubjDirAttrs", "SubjectDirectoryAttributes"},
    {LumadexOid::QcCompliance, "0.4.0.1862.1.1", "QcCompliance", "QcCompliance"},
    {LumadexOid::QcLimitValue, "0.4.0.1862.1.2", "QcLimitValue", "QcLimitValue"},
    {LumadexOid::QcRetentionPeriod, "0.4.0.1862.1.3", "QcRetentionPeriod", "QcRetentionPeriod"},
    {LumadexOid::QcSSCD, "0.4.0.1862.1.4", "QcSSCD", "QcSSCD"},
};

std::mutex oidMutex;

// An identifier OpenSSL already has keeps its NID (OBJ_create refuses duplicates); a missing one
// is created once per process, which OpenSSL keeps until the process ends.
int EnsureNid(const OidEntry& e) {
  int nid = OBJ_txt2nid(e.oid);
  if (nid != NID_undef) return nid;
  nid = OBJ_create(e.oid, e.sn, e.ln);
  ERR_clear_error();
  return nid;
}

}  // namespace

int LumadexNid(LumadexOid oid) {
  std::lock_guard<std::mutex> g(oidMutex);
  for (const auto& e : OIDS)
    if (e.id == oid) return EnsureNid(e);
  return NID_undef;
}

void StartOpenSsl() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
  // The legacy provider brings RIPEMD-160 and the older ciphers of stored envelopes; loading it
  // makes the default provider explicit, so both stay for the life of the process.
  static std::once_flag providers;
  std::call_once(providers, [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
  });
  for (const auto& e : OIDS) LumadexNid(e.id);
  // OpenSSL 3 locks its own tables: there is no lock table to install.
}

void StopOpenSsl() {
  // OPENSSL_cleanup cannot be undone, and a later start in this process must work: only the
  // calling thread's error state is released here.
  ERR_clear_error();
}
