/*
 * Builds the OCSP request for a certificate and its issuer, then posts it to one responder.
 * BuildOcspRequest fills an OcspRequest with three things: the request, a duplicate of its
 * certificate identifier for looking up the answer, and the request's DER. PostOcspRequest sends
 * that DER over one CSslConnection and reads at most one byte past OCSP_REPLY_LIMIT. It drops any
 * reply that is not 2xx, is too long, or does not parse. OcspRequest's destructor frees whatever
 * reached it, so a request that failed halfway is still released.
 */
#include "engines/ocsp/OcspExchange.h"

#include <openssl/err.h>

#include "engines/common/ModuleLog.h"
#include "engines/common/SslConnection.h"
#include "engines/ocsp/OcspResponders.h"
#include "engines/ocsp/OcspSettings.h"
#include "platform/AddressForDisplay.h"

namespace {

constexpr int TRACE_ERROR = 1;
constexpr const char* REQUEST_HEADERS = "Content-Type: application/ocsp-request";

}  // namespace

// Both members start null and the OpenSSL free functions accept null, so a partly built request is
// released cleanly.
OcspRequest::~OcspRequest() {
  OCSP_REQUEST_free(request);
  OCSP_CERTID_free(id);
}

// A null cert or issuer returns before anything is allocated.
bool BuildOcspRequest(X509* cert, X509* issuer, OcspRequest* out) {
  if (!cert || !issuer) return false;
  // A null digest makes OpenSSL use its default.
  OCSP_CERTID* id = OCSP_cert_to_id(nullptr, cert, issuer);
  if (!id) return false;
  // add0 hands id itself to the request, so the lookup copy must be taken first.
  out->id = OCSP_CERTID_dup(id);
  out->request = OCSP_REQUEST_new();
  // In each of these failures id was not taken by the request, so it is freed here; members
  // already set on out are left to the destructor.
  if (!out->id || !out->request || !OCSP_request_add0_id(out->request, id)) {
    OCSP_CERTID_free(id);
    return false;
  }
  // A null value with length -1 asks OpenSSL for a random nonce of its default length.
  if (!OCSP_request_add1_nonce(out->request, nullptr, -1)) return false;
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer; it is copied into out->der and then freed.
  int length = i2d_OCSP_REQUEST(out->request, &der);
  if (length <= 0) return false;
  out->der.assign(der, der + length);
  OPENSSL_free(der);
  return true;
}

OCSP_RESPONSE* PostOcspRequest(const std::string& url, const std::vector<unsigned char>& der, int timeoutMilliseconds,
                               bool* timedOut) {
  // Reset first, so every path that does not end in a time-out reports false.
  if (timedOut) *timedOut = false;
  CSslConnection connection(url.c_str(), 1);
  // The same budget applies to each wait and to the whole exchange, so the exchange is bounded by
  // the time QueryResponders has left.
  connection.SetTimeout(timeoutMilliseconds);
  connection.SetOverallTimeout(timeoutMilliseconds);
  // One byte beyond the limit tells an answer that was cut from one that just fits.
  connection.SetReplyLimit(OCSP_REPLY_LIMIT + 1);
  {
    // The braces end proxy's lifetime once the credentials have been handed to the connection.
    ProxyCredentials proxy;
    ReadProxyCredentials(&proxy);
    if (!proxy.user.empty()) connection.SetProxyUser(proxy.user.c_str());
    if (!proxy.password.empty()) connection.SetProxyPassword(proxy.password.c_str());
  }
  if (!connection.Open() ||
      !connection.SendRequest(REQUEST_HEADERS, -1, der.data(), der.size(), nullptr)) {
    ModuleLog(TRACE_ERROR, static_cast<int>(connection.LastErrorCode()), "Nessuna risposta da %s: %s",
              platform::PeerAddressForDisplay(url).c_str(), connection.LastErrorText().c_str());
    // Set only for INET_ERROR_TIMEOUT; the caller treats that as having used up the remaining
    // time.
    if (timedOut) *timedOut = connection.LastErrorCode() == INET_ERROR_TIMEOUT;
    return nullptr;
  }
  // size starts as the buffer's capacity and ReadAll sets it to the bytes read. An answer of
  // exactly 1048576 bytes is kept; a longer one fills 1048577 bytes and is refused below.
  std::vector<unsigned char> reply(OCSP_REPLY_LIMIT + 1);
  size_t size = reply.size();
  connection.ReadAll(reply.data(), &size);
  const long status = connection.StatusCode();
  // The status is read before Close, and every check below works on the bytes already read.
  connection.Close();
  // What a server sends with another status is its own page, whatever bytes it holds.
  if (status < 200 || status > 299) {
    ModuleLog(TRACE_ERROR, 0, "Risposta di %s con stato HTTP %ld: scartata", platform::PeerAddressForDisplay(url).c_str(), status);
    return nullptr;
  }
  if (size > OCSP_REPLY_LIMIT) {
    ModuleLog(TRACE_ERROR, 0, "Risposta di %s oltre %zu byte: scartata", platform::PeerAddressForDisplay(url).c_str(), OCSP_REPLY_LIMIT);
    return nullptr;
  }
  const unsigned char* p = reply.data();
  // d2i advances p and parses only size bytes.
  OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(size));
  if (!response) {
    ModuleLog(TRACE_ERROR, 0, "Risposta di %s non OCSP (%zu byte, stato HTTP %ld)", platform::PeerAddressForDisplay(url).c_str(), size,
              status);
    // Clearing the queue keeps this parse failure from being taken for a later responder's or a
    // later step's error.
    ERR_clear_error();
  }
  return response;
}
