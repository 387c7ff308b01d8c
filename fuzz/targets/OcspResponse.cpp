// A responder's answer to one fixed request (with its nonce) about a certificate of the test CA.
#include <openssl/err.h>
#include <openssl/ocsp.h>

#include <cstdint>

#include "engines/ocsp/OcspExchange.h"
#include "engines/ocsp/OcspResponse.h"
#include "fuzz/FuzzSupport.h"

namespace {
OcspRequest* request = nullptr;
X509* issuer = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  request = new OcspRequest;
  request->request = fuzzsupport::DataDer<OCSP_REQUEST>("ocsp/request.der", d2i_OCSP_REQUEST);
  OCSP_ONEREQ* one = OCSP_request_onereq_get0(request->request, 0);
  if (!one) fuzzsupport::Fail("fixed OCSP request without its certificate");
  request->id = OCSP_CERTID_dup(OCSP_onereq_get0_id(one));
  issuer = fuzzsupport::DataCertificate("pki/ca.cert.pem");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(size));
  if (!response) return 0;
  OcspVerdict verdict;
  if (CheckOcspResponse(*request, response, issuer, nullptr, &verdict) == 0 && !verdict.statusFound)
    fuzzsupport::Fail("response accepted without the certificate's status");
  OCSP_RESPONSE_free(response);
  ERR_clear_error();
  return 0;
}
