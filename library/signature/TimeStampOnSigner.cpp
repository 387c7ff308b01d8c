// Time-stamp tokens from the time-stamp engine, and the token attribute of a signer.
#include <openssl/x509.h>

#include <climits>
#include <ctime>
#include <optional>

#include "engines/common/Asn1Time.h"
#include "engines/common/TimeStampClient.h"
#include "library/core/EngineHost.h"
#include "library/core/OpenSslSetup.h"
#include "library/signature/Pkcs7Content.h"
#include "library/signature/SignatureCreation.h"
#include "library/signature/SignedDataBuilder.h"

int RequestTimeStampToken(const void* data, int64_t len, PKCS7** token, const InputPipe::Watch& watch) {
  *token = nullptr;
  if (len > INT_MAX) return 20200;
  // An engine takes a file by its path only, and would open whatever the name leads to by now: it
  // is handed a path that reads the request's own opening of the file instead. The engine reads
  // -2 as a digest in hexadecimal, which no caller of the library means.
  std::optional<InputPipe> file;
  if (len <= 0) {
    file.emplace(static_cast<const char*>(data), watch);
    if (file->Path().empty()) return TSCLI_ERR_DATA_SOURCE;
    data = file->Path().c_str();
  }
  const int engineLength = len > 0 ? static_cast<int>(len) : -1;
  STACK_OF(X509)* certs = nullptr;  // the engine's
  char* text = nullptr;             // the engine's
  PKCS7* answer = nullptr;
  int result = EngineTssTimeStamp(nullptr, 0, 0, data, engineLength, &certs, &answer, &text, 0);
  if (result == 0 && !(answer && CTimeStampCli::IsTimeStampToken(answer))) result = TSCLI_ERR_NO_TOKEN;
  // Whichever engine answered, what is stamped now is dated now, by a time-stamping authority.
  if (result == 0) result = CheckTokenTime(answer, time(nullptr), true);
  if (result == 0) result = CheckTokenSigner(answer);
  // A token of part of the file stamps no file.
  if (result == 0 && file && !file->Finish()) result = TSCLI_ERR_DATA_SOURCE;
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
  TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token);
  const int64_t tokenTime = info ? GeneralizedTimeToTime(TS_TST_INFO_get_time(info)) : 0;
  TS_TST_INFO_free(info);
  if (int result = CheckTokenAfterSigning(tokenTime, Asn1TimeToTime(GetSigningTimeAttribute(si)))) {
    PKCS7_free(token);
    return result;
  }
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
