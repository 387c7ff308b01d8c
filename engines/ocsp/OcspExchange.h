// One OCSP exchange: the request for a certificate and its issuer, posted to one responder.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <vector>

// The most bytes a responder's answer may have. Real responses, certificates included, stay far
// below; a longer answer is refused whole, never parsed cut short.
constexpr size_t OCSP_REPLY_LIMIT = 1024 * 1024;

struct OcspRequest {
  OCSP_REQUEST* request = nullptr;
  OCSP_CERTID* id = nullptr;  // a copy of the request's one identifier, looked up in the answer
  std::vector<unsigned char> der;

  OcspRequest() = default;
  OcspRequest(const OcspRequest&) = delete;
  OcspRequest& operator=(const OcspRequest&) = delete;
  ~OcspRequest();
};

// The request for cert (identified with issuer and the default digest) with a nonce of
// OpenSSL's default length, and its DER. False when it cannot be built.
bool BuildOcspRequest(X509* cert, X509* issuer, OcspRequest* out);

// POSTs the DER request to url as "application/ocsp-request" with the time-out for connecting,
// for each wait and for the whole exchange, and the library's proxy credentials when set.
// The parsed answer (the caller frees it), or null when none came, it was longer than
// OCSP_REPLY_LIMIT or it did not parse; *timedOut, when given, says whether the exchange ended
// at its time-out.
OCSP_RESPONSE* PostOcspRequest(const std::string& url, const std::vector<unsigned char>& der, int timeoutMilliseconds,
                               bool* timedOut = nullptr);
