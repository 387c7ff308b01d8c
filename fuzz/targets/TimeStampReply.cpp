// An authority's reply to one fixed request (made over the fixed content): status, token,
// imprint, nonce, signature and the report text of its information.
#include <openssl/err.h>
#include <openssl/ts.h>

#include <cstdint>
#include <string>

#include "engines/common/TimeStampClient.h"
#include "fuzz/FuzzSupport.h"

namespace {
TS_REQ* request = nullptr;
std::string content;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  request = fuzzsupport::DataDer<TS_REQ>("ts/request.tsq", d2i_TS_REQ);
  content = fuzzsupport::DataFile("ts/content.txt");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  TS_RESP* response = d2i_TS_RESP(nullptr, &p, static_cast<long>(size));
  if (!response) return 0;
  PKCS7* token = nullptr;
  X509* signer = nullptr;
  if (TokenFromTsResponse(response, request, &token, &signer) == 0 && (!token || !signer))
    fuzzsupport::Fail("accepted reply without token or signer");
  PKCS7_free(token);
  X509_free(signer);

  // The token as opening checks it later, whatever the reply's status said.
  if (PKCS7* carried = TS_RESP_get_token(response)) {
    char xml[4096];
    int64_t time = 0;
    X509* tokenSigner = nullptr;
    CTimeStampCli::VerifyToken(content.data(), static_cast<int>(content.size()), carried, &time, &tokenSigner, xml,
                               sizeof xml);
    X509_free(tokenSigner);
    CTimeStampCli::IsTimeStampToken(carried);
  }
  TS_RESP_free(response);
  ERR_clear_error();
  return 0;
}
