// A responder's answer to one fixed request (with its nonce) about a certificate of the test CA.
//
// A changed byte of the signed response data breaks its signature, and the checks behind the
// signature (the certificate's status, the times, the responder's usage) would see only answers
// that came unchanged. So the byte after the response's DER, when there is one, has what the
// checks read of the basic response signed again as it now reads before it is checked: 0 left as
// it came, 1 by the responder with its certificate, 2 by the CA without certificates, 3 by the
// responder named by its key. Without that byte the response is checked as it came.
#include <openssl/err.h>
#include <openssl/ocsp.h>

#include <cstdint>

#include "engines/ocsp/OcspExchange.h"
#include "engines/ocsp/OcspResponse.h"
#include "fuzz/FuzzSupport.h"

namespace {
OcspRequest* request = nullptr;
X509* issuer = nullptr;
X509* responder = nullptr;
EVP_PKEY* responderKey = nullptr;
EVP_PKEY* issuerKey = nullptr;

enum Resign : uint8_t { AS_RECEIVED, BY_RESPONDER, BY_ISSUER, BY_RESPONDER_KEY_ID, RESIGN_KINDS };

// What the checks read of a basic response, copied into a new one: every certificate's status and
// times, the extensions (the nonce) and the certificates, in their order. OpenSSL cannot sign a
// received response again: it sets the responder's id over the one read without freeing it.
OCSP_BASICRESP* CopiedToSign(OCSP_BASICRESP* received) {
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  bool ok = basic != nullptr;
  for (int i = 0; ok && i < OCSP_resp_count(received); ++i) {
    OCSP_SINGLERESP* single = OCSP_resp_get0(received, i);
    int reason = OCSP_REVOKED_STATUS_NOSTATUS;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    const int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
    ok = status >= 0 && OCSP_basic_add1_status(basic, const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single)),
                                               status, reason, revoked, thisUpdate, nextUpdate);
  }
  for (int i = 0; ok && i < OCSP_BASICRESP_get_ext_count(received); ++i)
    ok = OCSP_BASICRESP_add_ext(basic, OCSP_BASICRESP_get_ext(received, i), -1) == 1;
  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(received);
  for (int i = 0; ok && i < sk_X509_num(certs); ++i) ok = OCSP_basic_add1_cert(basic, sk_X509_value(certs, i)) == 1;
  if (!ok) {
    OCSP_BASICRESP_free(basic);
    return nullptr;
  }
  return basic;
}

// The response with its basic response signed again, or null when it has none.
OCSP_RESPONSE* SignedAgain(OCSP_RESPONSE* response, Resign how) {
  OCSP_BASICRESP* received = OCSP_response_get1_basic(response);
  OCSP_BASICRESP* basic = received ? CopiedToSign(received) : nullptr;
  OCSP_BASICRESP_free(received);
  if (!basic) return nullptr;
  X509* signer = how == BY_ISSUER ? issuer : responder;
  EVP_PKEY* key = how == BY_ISSUER ? issuerKey : responderKey;
  const unsigned long flags = how == BY_ISSUER ? OCSP_NOCERTS : how == BY_RESPONDER_KEY_ID ? OCSP_RESPID_KEY : 0;
  OCSP_RESPONSE* again = nullptr;
  if (OCSP_basic_sign(basic, signer, key, EVP_sha256(), nullptr, flags) == 1)
    again = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  OCSP_BASICRESP_free(basic);
  return again;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  request = new OcspRequest;
  request->request = fuzzsupport::DataDer<OCSP_REQUEST>("ocsp/request.der", d2i_OCSP_REQUEST);
  OCSP_ONEREQ* one = OCSP_request_onereq_get0(request->request, 0);
  if (!one) fuzzsupport::Fail("fixed OCSP request without its certificate");
  request->id = OCSP_CERTID_dup(OCSP_onereq_get0_id(one));
  issuer = fuzzsupport::DataCertificate("pki/ca.cert.pem");
  issuerKey = fuzzsupport::DataKey("pki/ca.key.pem");
  responder = fuzzsupport::DataCertificate("pki/ocsp.cert.pem");
  responderKey = fuzzsupport::DataKey("pki/ocsp.key.pem");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(size));
  if (!response) return 0;
  const size_t used = static_cast<size_t>(p - data);
  const auto how = static_cast<Resign>(used < size ? data[used] % RESIGN_KINDS : AS_RECEIVED);
  if (how != AS_RECEIVED) {
    if (OCSP_RESPONSE* again = SignedAgain(response, how)) {
      OCSP_RESPONSE_free(response);
      response = again;
    }
  }
  OcspVerdict verdict;
  if (CheckOcspResponse(*request, response, issuer, nullptr, &verdict) == 0 && !verdict.statusFound)
    fuzzsupport::Fail("response accepted without the certificate's status");
  OCSP_RESPONSE_free(response);
  ERR_clear_error();
  return 0;
}
