// A countersignature: a signer info over another signer's signature value, kept in that
// signer's unsigned attributes.
#include <openssl/x509.h>

#include <memory>

#include "library/signature/SignedDataBuilder.h"

namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};

}  // namespace

namespace signedata {

int CounterSign(PKCS7* envelope, PKCS7_SIGNER_INFO* target, X509* cert, EVP_PKEY* key, int ts) {
  const ASN1_OCTET_STRING* signatureValue = target->enc_digest;
  if (!signatureValue || ASN1_STRING_length(signatureValue) <= 0) return 1;
  // A countersignature has no content type of its own; its signed attributes are those that
  // CadesSign asks for, and signingTime and messageDigest come with them.
  std::unique_ptr<PKCS7, Pkcs7Free> holder(NewSignedData(true));
  PKCS7_SIGNER_INFO* si = holder ? AddLibrarySigner(holder.get(), cert, key, false) : nullptr;
  if (!si) return 1;
  BIO* source = BIO_new_mem_buf(ASN1_STRING_get0_data(signatureValue), ASN1_STRING_length(signatureValue));
  const bool computed = source && SignStream(holder.get(), source, {});
  BIO_free(source);
  if (!computed) return 1;
  if (ts)
    if (int result = AttachTimeStamp(si)) return result;

  unsigned char* der = nullptr;
  const int length = i2d_PKCS7_SIGNER_INFO(si, &der);
  // Appended, never merged: a signer keeps every countersignature it was given before.
  if (!AddUnsignedAttribute(target, SequenceAttribute(NID_pkcs9_countersignature, der, length))) return 20200;
  return AddCertificateOnce(envelope, cert) ? 0 : 20200;
}

}  // namespace signedata
