// The signed-data builder: a new signed envelope or a parallel signer, and the choice between
// that and the modes that work on an existing signer.
#include "library/signature/SignedDataBuilder.h"

#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/core/BaseConfig.h"
#include "library/signature/EssAttributes.h"
#include "library/signature/InputLoader.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/SignatureCreation.h"
#include "library/signature/SignerVerification.h"

namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool IsDetachedEnvelope(const PKCS7* p7) {
  const PKCS7_SIGNED* sign = p7->d.sign;
  return !sign->contents || !sign->contents->d.ptr;
}

// The content octets of an attached envelope; only id-data content can take a further signer
// whose contentType attribute says id-data.
const ASN1_OCTET_STRING* AttachedContent(const PKCS7* p7) {
  const PKCS7* contents = p7->d.sign->contents;
  return contents && PKCS7_type_is_data(contents) ? contents->d.data : nullptr;
}

// Attached content collects in the memory stream at the end of the signing chain, which would
// otherwise grow by a third at a time, copying (and clearing) all it holds at every step. With
// the size known it is allocated once; more than announced still grows as before.
void ReserveContent(BIO* chain, int64_t expected) {
  BIO* memory = BIO_find_type(chain, BIO_TYPE_MEM);
  if (!memory || expected <= 0 || static_cast<uint64_t>(expected) > SIZE_MAX / 2) return;
  BUF_MEM* reserved = BUF_MEM_new();
  if (!reserved) return;
  reserved->data = static_cast<char*>(OPENSSL_malloc(static_cast<size_t>(expected)));
  if (!reserved->data) {
    BUF_MEM_free(reserved);
    return;
  }
  reserved->max = static_cast<size_t>(expected);
  reserved->length = 0;
  BIO_set_mem_buf(memory, reserved, BIO_CLOSE);
}

// The attachment's base64 is encoded here, in the lines a base64 filter writes, because the
// filter's flush at its end would go on down the chain: under an envelope written as base64
// text, it would close that text too, right after the attachment.
bool WriteMimeAttachment(BIO* sink, BIO* source, const std::string& name, int64_t limit) {
  const std::string headers = MimeAttachmentHeaders(name);
  if (BIO_write(sink, headers.data(), static_cast<int>(headers.size())) != static_cast<int>(headers.size()))
    return false;
  std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> encoder(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!encoder) return false;
  EVP_EncodeInit(encoder.get());
  constexpr int PLAIN_BLOCK = 48 << 10;  // whole lines of 48 bytes
  std::vector<unsigned char> plain(PLAIN_BLOCK), text(PLAIN_BLOCK / 48 * 65 + 130);
  const auto put = [sink, &text](int length) { return length == 0 || BIO_write(sink, text.data(), length) == length; };
  for (int64_t left = limit; left != 0;) {
    const int want = left < 0 ? PLAIN_BLOCK : static_cast<int>(std::min<int64_t>(PLAIN_BLOCK, left));
    const int got = BIO_read(source, plain.data(), want);
    if (got <= 0) {
      if (got < 0 || left > 0) return false;
      break;
    }
    int length = 0;
    if (EVP_EncodeUpdate(encoder.get(), text.data(), &length, plain.data(), got) != 1 || !put(length)) return false;
    if (left > 0) left -= got;
  }
  int length = 0;
  EVP_EncodeFinal(encoder.get(), text.data(), &length);
  return put(length);
}

// The digest algorithms of from, those known here that p7 does not list yet, added to p7's list:
// the pass that signs p7's content digests it with them as well.
bool AddDigestAlgorithms(PKCS7* p7, const PKCS7* from) {
  STACK_OF(X509_ALGOR)* list = p7->d.sign->md_algs;
  const auto listed = [list](const EVP_MD* md) {
    for (int i = 0; i < sk_X509_ALGOR_num(list); ++i) {
      const EVP_MD* there = EVP_get_digestbyobj(sk_X509_ALGOR_value(list, i)->algorithm);
      if (there && EVP_MD_get_type(there) == EVP_MD_get_type(md)) return true;
    }
    return false;
  };
  const STACK_OF(X509_ALGOR)* wanted = from->d.sign->md_algs;
  for (int i = 0; i < sk_X509_ALGOR_num(wanted); ++i) {
    const X509_ALGOR* algorithm = sk_X509_ALGOR_value(wanted, i);
    const EVP_MD* md = algorithm ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
    if (!md || listed(md)) continue;
    X509_ALGOR* copy = X509_ALGOR_dup(algorithm);
    if (!copy || !sk_X509_ALGOR_push(list, copy)) {
      X509_ALGOR_free(copy);
      return false;
    }
  }
  return true;
}

// What a new signer is foreseen to add to its envelope after the content: its signature and the
// attributes signed with it, the certificates, the CRL and the time-stamp token. A guess need not
// be exact: it only places the content where the envelope's start will most likely end.
int64_t SigningAdds(EVP_PKEY* key, X509* cert, X509* further, X509_CRL* crl, int ts) {
  constexpr int64_t SIGNED_ATTRIBUTES = 128, TIME_STAMP_TOKEN = 6144;
  int64_t adds = EVP_PKEY_get_size(key) + SIGNED_ATTRIBUTES;
  for (X509* certificate : {cert, further})
    if (certificate) adds += std::max(i2d_X509(certificate, nullptr), 0);
  if (crl) adds += std::max(i2d_X509_CRL(crl, nullptr), 0);
  return adds + (ts ? TIME_STAMP_TOKEN : 0);
}

// A new signer beside those of the envelope given (or in a new envelope), over that envelope's
// content, the data, or in digest mode the digest.
int AddNewSigner(const void* data, int64_t dataLen, PKCS7** envelope, EVP_PKEY* key, X509* cert, X509* further,
                 int detachMode, int ts, int smime, X509_CRL* crl, OutsideContent* outside) {
  PKCS7* given = *envelope;
  const bool digestMode = detachMode == DETACH_MODE_PDF_DIGEST;
  // Beside an existing envelope the signer is computed in a detached envelope of its own and
  // then moved over; content that the caller writes itself is not kept either.
  Pkcs7Ptr p7(signedata::NewSignedData(given || detachMode != DETACH_MODE_ATTACHED || outside));
  if (!p7) return 1;

  BioPtr source;
  int64_t expected = 0;
  if (digestMode) {
    if (!data || dataLen <= 0 || dataLen > INT_MAX) return 1;
    // A bare digest is no content that the envelope's signers can be held to.
    if (given) return 20105;
  } else if (given && outside && outside->existing) {
    // The content is written by the caller, below.
  } else if (!given || IsDetachedEnvelope(given)) {
    source.reset(data ? OpenInputStream(data, dataLen, &expected) : nullptr);
  } else if (const ASN1_OCTET_STRING* content = AttachedContent(given)) {
    const int length = ASN1_STRING_length(content);
    source.reset(length > 0 ? BIO_new_mem_buf(ASN1_STRING_get0_data(content), length) : BIO_new_mem_buf("", 0));
    expected = length;
  }
  const bool existing = given && outside && outside->existing;
  if (!digestMode && !source && !existing) return 1;

  PKCS7_SIGNER_INFO* si = signedata::AddLibrarySigner(p7.get(), cert, key, true);
  if (!si) return 1;
  bool computed = false;
  if (digestMode) {
    computed = (PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) ||
                PKCS7_add0_attrib_signing_time(si, nullptr)) &&
               PKCS7_add1_attrib_digest(si, static_cast<const unsigned char*>(data), static_cast<int>(dataLen)) &&
               PKCS7_SIGNER_INFO_sign(si) > 0;
  } else if (existing) {
    computed = signedata::SignProduced(p7.get(), outside->existing);
  } else {
    // Only content that travels inside the envelope is wrapped: a detached signature over a MIME
    // text that nobody keeps could never be checked against the file.
    const bool wrap = smime && !given && detachMode == DETACH_MODE_ATTACHED;
    const std::string mimeName = wrap ? MimeAttachmentName(data, dataLen) : std::string();
    BIO* sink = nullptr;
    if (outside) {
      outside->size = expected;
      outside->mimeName = mimeName;
      outside->length = mimeName.empty() ? expected : signedata::MimeAttachmentSize(expected, mimeName);
      if (outside->contentSink &&
          !(sink = outside->contentSink(p7.get(), outside->length, SigningAdds(key, cert, further, crl, ts))))
        return 20106;
    }
    int coverage = 0;
    computed = signedata::SignStream(p7.get(), source.get(), mimeName, expected, outside ? expected : -1, sink, given,
                                     &coverage);
    if (coverage) return coverage;
  }
  if (!computed) return 1;
  if (ts)
    if (int result = signedata::AttachTimeStamp(si)) return result;

  PKCS7* holder = given ? given : p7.get();
  if (!signedata::AddCertificateOnce(holder, cert) || (further && !signedata::AddCertificateOnce(holder, further)) ||
      (crl && !signedata::AddCrlOnce(holder, crl)))
    return 20200;
  if (!given) {
    // Attached after all, with an empty content that output writing fills from the file.
    if (outside) {
      PKCS7_set_detached(p7.get(), 0);
      p7->d.sign->contents->d.data = ASN1_OCTET_STRING_new();
      if (!p7->d.sign->contents->d.data) return 20200;
    }
    *envelope = p7.release();
    return 0;
  }
  (void)sk_PKCS7_SIGNER_INFO_delete_ptr(PKCS7_get_signer_info(p7.get()), si);
  if (!PKCS7_add_signer(given, si)) {
    PKCS7_SIGNER_INFO_free(si);
    return 20200;
  }
  return 0;
}

}  // namespace

namespace signedata {

PKCS7* NewSignedData(bool detached) {
  Pkcs7Ptr p7(PKCS7_new());
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
    return nullptr;
  if (detached && !PKCS7_set_detached(p7.get(), 1)) return nullptr;
  return p7.release();
}

PKCS7_SIGNER_INFO* AddLibrarySigner(PKCS7* p7, X509* cert, EVP_PKEY* key, bool withContentType) {
  const bool cades = GetBaseConfig()->CadesSign != 0;
  // SHA-1 signatures are refused by verifiers since collisions became practical: whatever
  // CadesSign says, a new signer digests with SHA-256. SHA-1 signers are still read.
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, cert, key, EVP_sha256());
  if (!si) return nullptr;
  if (withContentType && !PKCS7_add_attrib_content_type(si, nullptr)) return nullptr;
  // Asked for a CAdES signature, a plain one is no success.
  if (cades && !EssAddSigningCertificate(&si->auth_attr, cert, nullptr, 1, NID_sha256)) return nullptr;
  return si;
}

bool SignStream(PKCS7* p7, BIO* source, const std::string& mimeName, int64_t expected, int64_t limit, BIO* sink,
                PKCS7* covered, int* coverage) {
  if (covered && !AddDigestAlgorithms(p7, covered)) return false;
  BIO* chain = PKCS7_dataInit(p7, sink);
  if (!chain) return false;
  ReserveContent(chain, mimeName.empty() ? expected : signedata::MimeAttachmentSize(expected, mimeName));
  bool ok = WriteContent(chain, source, mimeName, limit) && BIO_flush(chain) == 1;
  if (ok && covered) {
    *coverage = CheckSignersCover(chain, covered, -1);
    ok = *coverage == 0;
  }
  ok = ok && PKCS7_dataFinal(p7, chain) == 1;
  // The sink stays the caller's.
  if (sink) BIO_pop(sink);
  BIO_free_all(chain);
  return ok;
}

int64_t MimeAttachmentSize(int64_t content, const std::string& name) {
  const int64_t headers = static_cast<int64_t>(MimeAttachmentHeaders(name).size());
  if (content <= 0) return headers;
  const int64_t text = (content + 2) / 3 * 4;
  return headers + text + (text + 63) / 64;
}

bool SignProduced(PKCS7* p7, const std::function<bool(BIO* to)>& produce) {
  BIO* chain = PKCS7_dataInit(p7, nullptr);
  if (!chain) return false;
  const bool ok = produce(chain) && BIO_flush(chain) == 1 && PKCS7_dataFinal(p7, chain) == 1;
  BIO_free_all(chain);
  return ok;
}

bool WriteContent(BIO* to, BIO* source, const std::string& mimeName, int64_t limit) {
  return mimeName.empty() ? CopyStream(source, to, limit) : WriteMimeAttachment(to, source, mimeName, limit);
}

bool AddCertificateOnce(PKCS7* p7, X509* cert) {
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i)
    if (X509_issuer_and_serial_cmp(sk_X509_value(certs, i), cert) == 0) return true;
  return PKCS7_add_certificate(p7, cert) == 1;
}

bool AddCrlOnce(PKCS7* p7, X509_CRL* crl) {
  STACK_OF(X509_CRL)* crls = p7->d.sign->crl;
  for (int i = 0; i < sk_X509_CRL_num(crls); ++i)
    if (X509_CRL_match(sk_X509_CRL_value(crls, i), crl) == 0) return true;
  return PKCS7_add_crl(p7, crl) == 1;
}

X509_ATTRIBUTE* SequenceAttribute(int nid, unsigned char* der, int length) {
  ASN1_STRING* value = der && length > 0 ? ASN1_STRING_new() : nullptr;
  if (!value) {
    OPENSSL_free(der);
    return nullptr;
  }
  ASN1_STRING_set0(value, der, length);
  X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create(nid, V_ASN1_SEQUENCE, value);
  if (!attribute) ASN1_STRING_free(value);
  return attribute;
}

bool AddUnsignedAttribute(PKCS7_SIGNER_INFO* si, X509_ATTRIBUTE* attribute) {
  if (attribute && !si->unauth_attr) si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
  if (!attribute || !si->unauth_attr || !sk_X509_ATTRIBUTE_push(si->unauth_attr, attribute)) {
    X509_ATTRIBUTE_free(attribute);
    return false;
  }
  return true;
}

PKCS7_SIGNER_INFO* SignerAt(PKCS7* p7, int index) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  return index >= 0 && index < sk_PKCS7_SIGNER_INFO_num(signers) ? sk_PKCS7_SIGNER_INFO_value(signers, index)
                                                                   : nullptr;
}

}  // namespace signedata

int CreateOrExtendSignedData(const void* data, int64_t dataLen, PKCS7** envelope, EVP_PKEY* key, X509* cert,
                             X509* further, int detachMode, int ts, int mode, int smime, X509_CRL* crl,
                             OutsideContent* outside) {
  if (!envelope) return 1;
  PKCS7* given = *envelope;
  if (given) {
    if (!PKCS7_type_is_signed(given) || !given->d.sign) return 20103;
    if (detachMode != DETACH_MODE_ATTACHED && !IsDetachedEnvelope(given)) return 20105;
  }
  if (mode == SIGN_MODE_NEW) {
    if (!cert || !key) return 1;
    if (outside && !outside->existing && (given || detachMode != DETACH_MODE_ATTACHED || dataLen > 0)) return 1;
    return AddNewSigner(data, dataLen, envelope, key, cert, further, detachMode, ts, smime, crl, outside);
  }

  int result = 1;
  if (mode >= SIGN_MODE_COUNTER_FIRST && mode <= SIGN_MODE_COUNTER_LAST) {
    PKCS7_SIGNER_INFO* target = given ? signedata::SignerAt(given, mode - SIGN_MODE_COUNTER_FIRST) : nullptr;
    if (target && cert && key) result = signedata::CounterSign(given, target, cert, key, ts);
  } else if (mode >= SIGN_MODE_TIMESTAMP_FIRST && mode <= SIGN_MODE_TIMESTAMP_LAST) {
    PKCS7_SIGNER_INFO* target = given ? signedata::SignerAt(given, mode - SIGN_MODE_TIMESTAMP_FIRST) : nullptr;
    if (target) result = signedata::AttachTimeStamp(target);
  }
  if (result == 0 && crl && !signedata::AddCrlOnce(given, crl)) result = 20200;
  return result;
}
