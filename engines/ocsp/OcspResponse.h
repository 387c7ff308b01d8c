// The checks of a responder's answer to one request, and what the answer tells about the
// certificate.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "engines/ocsp/OcspExchange.h"

struct OcspVerdict {
  // Copies of the response's certificates, from when a response holding some came.
  STACK_OF(X509)* certs = nullptr;
  int noCheck = 0;  // the first of them carries id-pkix-ocsp-nocheck
  // From when the signed status of the certificate was found:
  bool statusFound = false;
  int reason = -1;  // -1 good, -2 unknown, else the RFC 5280 revocation reason
  bool hasRevocationTime = false;
  bool hasNextUpdate = false;
  int64_t revocationTime = 0;
  int64_t thisUpdate = 0;
  int64_t nextUpdate = 0;

  OcspVerdict() = default;
  OcspVerdict(const OcspVerdict&) = delete;
  OcspVerdict& operator=(const OcspVerdict&) = delete;
  ~OcspVerdict();
};

// Checks response against request: status, basic response, certificates, nonce, signature,
// the certificate's status, times (without nextUpdate, a thisUpdate at most a day old) and the
// responder certificate's usage. The signature counts
// only when its signer is issuer, a responder that issuer certified for OCSP signing, or one of
// trusted (may be null); the response's own certificates do not vouch for themselves. 0 when
// everything checked, else an engine code or the packed first OpenSSL error; verdict gets what
// was learned up to the failure.
int CheckOcspResponse(const OcspRequest& request, OCSP_RESPONSE* response, X509* issuer, STACK_OF(X509)* trusted,
                      OcspVerdict* verdict);

// The certificates of a PEM file, or null when the path is empty or holds none.
STACK_OF(X509)* LoadTrustedResponders(const char* path);

// The reason output for a status: -1 good, -2 unknown, a revocation's reason, where a missing
// or undefined reason is "unspecified" (0), so that a revocation never reads as good.
int ReasonForStatus(int status, int reason);
