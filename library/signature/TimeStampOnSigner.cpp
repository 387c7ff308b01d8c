// Time-stamp tokens from the time-stamp engine, and the token attribute of a signer.
#include <openssl/x509.h>

#include <climits>

#include "engines/common/TimeStampClient.h"
#include "library/core/EngineHost.h"
#include "library/core/OpenSslSetup.h"
#include "library/signature/SignatureCreation.h"
#include "library/signature/SignedDataBuilder.h"

int RequestTimeStampToken(const void* data, int64_t len, PKCS7** token) {
  *token = nullptr;
  if (len > INT_MAX) return 20200;
  // Any length of 0 or less makes the data a file path here; the engine reads -2 as a digest
  // in hexadecimal, which no caller of the library means.
  const int engineLength = len > 0 ? static_cast<int>(len) : -1;
  STACK_OF(X509)* certs = nullptr;  // the engine's
  char* text = nullptr;             // the engine's
  PKCS7* answer = nullptr;
  int result = EngineTssTimeStamp(nullptr, 0, 0, data, engineLength, &certs, &answer, &text, 0);
  if (result == 0 && !(answer && CTimeStampCli::IsTimeStampToken(answer))) result = TSCLI_ERR_NO_TOKEN;
  if (result != 0) {
    PKCS7_free(answer);
    return result;
  }
  *token = answer;
  return 0;
}

namespace signedata {

int AttachTimeStamp(PKCS7_SIGNER_INFO* si) {
  const ASN1_OCTET_STRING* signatureValue = si->enc_digest;
  if (!signatureValue || ASN1_STRING_length(signatureValue) <= 0) return 1;
  PKCS7* token = nullptr;
  if (int result = RequestTimeStampToken(ASN1_STRING_get0_data(signatureValue), ASN1_STRING_length(signatureValue),
                                         &token))
    return result;
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(token, &der);
  PKCS7_free(token);
  const int nid = LumadexNid(LumadexOid::TsToken);
  X509_ATTRIBUTE* attribute = SequenceAttribute(nid, der, length);
  if (!AddUnsignedAttribute(si, attribute)) return 20200;
  // A signer carries one token: the new one takes the place of the first one it had.
  const int previous = X509at_get_attr_by_NID(si->unauth_attr, nid, -1);
  if (previous >= 0 && sk_X509_ATTRIBUTE_value(si->unauth_attr, previous) != attribute)
    X509_ATTRIBUTE_free(X509at_delete_attr(si->unauth_attr, previous));
  return 0;
}

}  // namespace signedata
