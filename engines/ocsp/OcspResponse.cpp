#include "engines/ocsp/OcspResponse.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>

#include "engines/common/Asn1Time.h"
#include "engines/common/ClockTolerance.h"
#include "engines/common/ModuleLog.h"
#include "engines/ocsp/OcspCodes.h"
#include "platform/OutsideFile.h"

namespace {

constexpr int TRACE_ERROR = 1;
constexpr int TRACE_INFO = 3;
constexpr long NO_MAXIMUM_AGE = -1;
// An answer without nextUpdate says that newer information is always at hand: it is taken for
// as long as a daily revocation list would be, counted from its thisUpdate.
constexpr long MAXIMUM_AGE_WITHOUT_NEXT_UPDATE = 24 * 60 * 60;
constexpr int HIGHEST_REASON = 10;  // aACompromise
// Below this a code is the engine's own, for the library's mapping.
constexpr unsigned long LOWEST_PACKED_ERROR = 6000;

// The packed first error of OpenSSL's queue when it holds one that reads as such, else code.
int OpenSslErrorOr(int code) {
  unsigned long error = ERR_peek_error();
  if (error < LOWEST_PACKED_ERROR || error > static_cast<unsigned long>(INT_MAX)) return code;
  return static_cast<int>(error);
}

int Fail(int level, int code, const char* trace) {
  ModuleLog(level, code, "%s", trace);
  return code;
}

bool SignsForOcsp(X509* cert) {
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return true;
  return (X509_get_extended_key_usage(cert) & XKU_OCSP_SIGN) != 0;
}

STACK_OF(X509)* CopyCerts(const STACK_OF(X509)* certs) {
  STACK_OF(X509)* copy = sk_X509_new_null();
  for (int i = 0; copy && i < sk_X509_num(certs); ++i) {
    X509* dup = X509_dup(sk_X509_value(certs, i));
    if (!dup || !sk_X509_push(copy, dup)) X509_free(dup);
  }
  return copy;
}

// Verifies the signature: trusted responders are taken as they are; any other signer must
// chain to the issuer, which stands alone as the anchor, and be the issuer or a responder it
// certified for OCSP signing. Without OCSP_NOEXPLICIT a self-signed issuer would also vouch
// for any certificate it issued, whatever its usage.
int VerifySignature(OCSP_BASICRESP* basic, X509* issuer, STACK_OF(X509)* trusted) {
  X509_STORE* store = X509_STORE_new();
  if (!store || !issuer || !X509_STORE_add_cert(store, issuer)) {
    X509_STORE_free(store);
    return Fail(TRACE_ERROR, OpenSslErrorOr(OCSP_STORE_FAILED), "ERRORE creazione store");
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  ModuleLog(TRACE_INFO, 0, "Store creato");
  int verified = OCSP_basic_verify(basic, trusted, store, OCSP_TRUSTOTHER | OCSP_NOEXPLICIT);
  X509_STORE_free(store);
  if (verified <= 0) return Fail(TRACE_ERROR, OpenSslErrorOr(OCSP_BAD_RESPONSE_SIGNATURE), "ERRORE verifica response");
  // Whatever the chain building noted on its way is no reason for a later step's failure.
  ERR_clear_error();
  ModuleLog(TRACE_INFO, 0, "Response OK");
  return 0;
}

}  // namespace

OcspVerdict::~OcspVerdict() { sk_X509_pop_free(certs, X509_free); }

int ReasonForStatus(int status, int reason) {
  if (status == V_OCSP_CERTSTATUS_GOOD) return OCSP_REASON_NOT_REVOKED;
  if (status != V_OCSP_CERTSTATUS_REVOKED) return OCSP_REASON_UNKNOWN;
  return reason >= 0 && reason <= HIGHEST_REASON ? reason : OCSP_REVOKED_STATUS_UNSPECIFIED;
}

int CheckOcspResponse(const OcspRequest& request, OCSP_RESPONSE* response, X509* issuer, STACK_OF(X509)* trusted,
                      OcspVerdict* verdict) {
  int status = OCSP_response_status(response);
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return Fail(TRACE_INFO, OpenSslErrorOr(OCSP_RESPONSE_NOT_SUCCESSFUL), "ERRORE OCSP_sendreq_bio");
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(response);
  if (!basic) return Fail(TRACE_ERROR, OpenSslErrorOr(OCSP_NO_BASIC_RESPONSE), "ERRORE OCSP_response_get1_basic");
  struct BasicFree {
    OCSP_BASICRESP* p;
    ~BasicFree() { OCSP_BASICRESP_free(p); }
  } basicOwner{basic};

  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
  if (sk_X509_num(certs) <= 0) return Fail(TRACE_ERROR, OCSP_NO_CERTS_IN_RESPONSE, "ERROR no certs in response");

  // Many responders serve answers signed in advance and leave the nonce out; the signature, the
  // responder rule and the validity window still hold such an answer. Another nonce never passes.
  int nonce = OCSP_check_nonce(request.request, basic);
  if (nonce == -1) {
    ModuleLog(TRACE_ERROR, 0, "WARNING no nounce in response (NON BLOCCANTE)");
  } else if (nonce <= 0) {
    return Fail(TRACE_ERROR, OpenSslErrorOr(OCSP_NONCE_MISMATCH), "ERRORE verifica nounce");
  }

  sk_X509_pop_free(verdict->certs, X509_free);
  verdict->certs = CopyCerts(certs);
  ModuleLog(TRACE_INFO, 0, "Caricamento certs OK");
  verdict->noCheck = X509_get_ext_by_NID(sk_X509_value(certs, 0), NID_id_pkix_OCSP_noCheck, -1) >= 0 ? 1 : 0;
  ModuleLog(TRACE_INFO, verdict->noCheck, "CheckNoCheck ritorna");

  if (int code = VerifySignature(basic, issuer, trusted)) return code;

  if (!request.id) return Fail(TRACE_ERROR, OCSP_NO_CERT_ID, "ERRORE status not found 1");
  int certStatus = 0;
  int reason = -1;
  ASN1_GENERALIZEDTIME* revoked = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  if (!OCSP_resp_find_status(basic, request.id, &certStatus, &reason, &revoked, &thisUpdate, &nextUpdate))
    return Fail(TRACE_ERROR, OpenSslErrorOr(OCSP_NO_STATUS), "ERRORE status not found 2");
  verdict->statusFound = true;
  verdict->reason = ReasonForStatus(certStatus, reason);
  verdict->hasRevocationTime = revoked != nullptr;
  verdict->revocationTime = revoked ? GeneralizedTimeToTime(revoked) : 0;
  verdict->thisUpdate = thisUpdate ? GeneralizedTimeToTime(thisUpdate) : 0;
  verdict->hasNextUpdate = nextUpdate != nullptr;
  verdict->nextUpdate = nextUpdate ? GeneralizedTimeToTime(nextUpdate) : 0;

  if (!OCSP_check_validity(thisUpdate, nextUpdate, CLOCK_TOLERANCE_SECONDS,
                           nextUpdate ? NO_MAXIMUM_AGE : MAXIMUM_AGE_WITHOUT_NEXT_UPDATE))
    return Fail(TRACE_ERROR, OpenSslErrorOr(OCSP_VALIDITY_OUT_OF_RANGE), "ERRORE OCSP_check_validity");

  if (!SignsForOcsp(sk_X509_value(certs, 0)))
    return Fail(TRACE_ERROR, OpenSslErrorOr(OCSP_RESPONDER_WRONG_USAGE), "Errore ERRORE_RESPONDER_CERT_WRONG_KU");
  ModuleLog(TRACE_INFO, 0, "TUTTO OK");
  return 0;
}

STACK_OF(X509)* LoadTrustedResponders(const char* path) {
  if (!path || !*path) return nullptr;
  // A setting's file: only a regular file is read, a FIFO never waited for.
  BIO* file = platform::OpenOutsideStream(path);
  if (!file) {
    ModuleLog(TRACE_ERROR, 0, "Responder fidati: impossibile leggere %s", path);
    ERR_clear_error();
    return nullptr;
  }
  STACK_OF(X509)* certs = sk_X509_new_null();
  while (X509* cert = PEM_read_bio_X509(file, nullptr, nullptr, nullptr))
    if (!sk_X509_push(certs, cert)) X509_free(cert);
  BIO_free(file);
  // The end of the file reads as an error.
  ERR_clear_error();
  if (sk_X509_num(certs) <= 0) {
    sk_X509_free(certs);
    return nullptr;
  }
  return certs;
}
