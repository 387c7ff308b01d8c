#include "engines/ocsp/OcspCheck.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>

#include "engines/common/ModuleLog.h"
#include "engines/common/NetworkWait.h"
#include "engines/ocsp/OcspCodes.h"
#include "engines/ocsp/OcspExchange.h"
#include "engines/ocsp/OcspResponders.h"
#include "engines/ocsp/OcspResponse.h"
#include "engines/ocsp/OcspSettings.h"
#include "platform/AddressForDisplay.h"

namespace {

constexpr int TRACE_ERROR = 1;
constexpr int TRACE_INFO = 3;

struct LastAnswer {
  STACK_OF(X509)* certs = nullptr;
  void Clear() {
    sk_X509_pop_free(certs, X509_free);
    certs = nullptr;
  }
  ~LastAnswer() { Clear(); }
};

thread_local LastAnswer lastAnswer;

struct CertsFree {
  STACK_OF(X509)* p;
  ~CertsFree() { sk_X509_pop_free(p, X509_free); }
};

}  // namespace

int OcspGetStatus() { return 0; }

void OcspFinalize() { lastAnswer.Clear(); }

int QueryResponders(const std::string& list, int timeoutMilliseconds, X509* cert, X509* issuer, OcspVerdict* verdict) {
  OcspRequest request;
  if (!BuildOcspRequest(cert, issuer, &request)) {
    ModuleLog(TRACE_ERROR, OCSP_CERT_ID_FAILED, "ERRORE add_ocsp_cert");
    return OCSP_CERT_ID_FAILED;
  }
  std::vector<std::string> responders = SplitResponders(list);
  if (responders.empty()) return OCSP_EMPTY_RESPONDER_LIST;

  // One time-out bounds the whole check, however many responders the list names: a certificate's
  // own addresses are written by whoever sent it. A responder asked after one that failed gets
  // what is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  OCSP_RESPONSE* response = nullptr;
  bool timedOut = false;
  for (size_t i = 0; i < responders.size() && !response; ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // An exchange that ran out of time had all that was left.
    if (timedOut || left <= 0) {
      ModuleLog(TRACE_ERROR, 0, "Tempo della verifica scaduto (time-out): %s e i successivi non interrogati",
                platform::PeerAddressForDisplay(responders[i]).c_str());
      break;
    }
    // Nobody waits for the answer any more: no other responder is troubled for it.
    if (CallAbandonedNow()) {
      ModuleLog(TRACE_ERROR, 0, "Verifica abbandonata: %s e i successivi non interrogati",
                platform::PeerAddressForDisplay(responders[i]).c_str());
      break;
    }
    ModuleLog(TRACE_INFO, 0, "INIT CONNECTION");
    ModuleLog(TRACE_INFO, 0, "Connessione ad host: %s", platform::PeerAddressForDisplay(responders[i]).c_str());
    response = PostOcspRequest(responders[i], request.der, static_cast<int>(left), &timedOut);
    // What went wrong with one responder must not be taken for the next one's failure.
    ERR_clear_error();
  }
  if (!response) return OCSP_NO_RESPONDER_ANSWERED;
  ModuleLog(TRACE_INFO, 0, "OCSP_sendreq_bio ritorna %s", "Ok");

  CertsFree trusted{LoadTrustedResponders(ocspSettings.trustedResponders)};
  int result = CheckOcspResponse(request, response, issuer, trusted.p, verdict);
  OCSP_RESPONSE_free(response);
  ModuleLog(TRACE_INFO, result, "FINE OCSPVerifyCerts");
  return result;
}

int OcspCheck(intptr_t, intptr_t, X509* cert, X509* issuer, STACK_OF(X509)** responderCerts, int* noCheck, int* reason,
              EngineTime* revocationTime, EngineTime* thisUpdate, EngineTime* nextUpdate, char** text) {
  ModuleLog(TRACE_INFO, 0, "INIZIO OCSP");
  lastAnswer.Clear();
  ERR_clear_error();

  const int policy = ocspSettings.policyFlag;
  const std::string setting = ocspSettings.hostName;
  OcspVerdict verdict;
  std::string list;
  int result = CollectResponders(policy, setting, cert, &list);
  // Unset: the reason stays as the caller had it.
  bool reasonSet = false;
  int reasonOut = OCSP_REASON_NOT_REVOKED;
  if (result != 0) {
    reasonSet = true;
  } else if (list.empty()) {
    ModuleLog(TRACE_INFO, 0, "no list");
    result = OCSP_NO_RESPONDER;
    reasonSet = true;
    reasonOut = OCSP_REASON_UNKNOWN;
  } else {
    ModuleLog(TRACE_INFO, 0, "listahosts: %s", ListForLog(list).c_str());
    result = QueryResponders(list, OcspTimeoutMilliseconds(), cert, issuer, &verdict);
    ModuleLog(TRACE_INFO, result, "OCSPVerifyCert ritorna");
  }

  if (verdict.statusFound) {
    reasonSet = true;
    reasonOut = verdict.reason;
    if (revocationTime && verdict.hasRevocationTime) *revocationTime = verdict.revocationTime;
    if (thisUpdate) *thisUpdate = verdict.thisUpdate;
    if (nextUpdate && verdict.hasNextUpdate) *nextUpdate = verdict.nextUpdate;
  }
  if (reason && reasonSet) *reason = reasonOut;
  if (verdict.certs) {
    if (noCheck) *noCheck = verdict.noCheck;
    lastAnswer.certs = verdict.certs;
    verdict.certs = nullptr;
  }
  // Never the previous answer's stack, which is gone.
  if (responderCerts) *responderCerts = lastAnswer.certs;
  if (text) *text = const_cast<char*>(result != 0 ? OCSP_FAILED_TEXT : "");
  ModuleLog(TRACE_INFO, result, "FINE");
  return result;
}
