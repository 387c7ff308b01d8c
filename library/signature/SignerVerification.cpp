/*
 * Verifies the signers of a signed envelope. ReadPkcs7Content opens the embedded or detached
 * content under a chain of digesting filters from DigestChain and reads it to its end, so that
 * every filter holds the content's digest. VerifySignersOver then walks the signer list with
 * VerifySignerInfo, which checks each signer against those digests along with its attributes,
 * time-stamp token and countersigners. Countersigners are checked the same way, one depth level
 * further down, over a detached envelope built from the countersignature attributes, whose content
 * is the parent's signature value. Each code goes into a caller-owned record, and a shared code
 * keeps only its first error.
 */
#include "library/signature/SignerVerification.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engines/common/Asn1Time.h"
#include "engines/common/HexCodec.h"
#include "engines/common/TimeStampClient.h"
#include "library/core/BaseConfig.h"
#include "library/signature/EssAttributes.h"
#include "library/signature/InputLoader.h"
#include "library/signature/Pkcs7Content.h"

namespace {

// Size of the stack buffer that drains a countersignature chain; only the digests the reads leave
// behind in the filters are used.
constexpr int READ_BLOCK = 4096;
// Content is read at most 64 KiB per BIO_read; when no copy is wanted, one block of this size is
// reused and its bytes are dropped.
constexpr int CONTENT_BLOCK = 1 << 16;

// BIO_free_all, so a chain owned through BioPtr frees every digesting filter and the data source
// beneath them.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// A signed envelope with no inner content info, or one whose value is absent, counts as detached;
// so does one whose d.sign is null.
bool IsDetached(PKCS7* envelope) {
  PKCS7* inner = envelope->d.sign ? envelope->d.sign->contents : nullptr;
  return !inner || !inner->d.ptr;
}

// Only id-data content or another type that IsOtherOctetContent accepts yields octets; any other
// inner type gives null, which ReadPkcs7Content reports as 20114.
ASN1_OCTET_STRING* ContentOctets(PKCS7* envelope) {
  PKCS7* inner = envelope->d.sign ? envelope->d.sign->contents : nullptr;
  if (!inner) return nullptr;
  if (PKCS7_type_is_data(inner)) return inner->d.data;
  if (IsOtherOctetContent(inner)) return inner->d.other->value.octet_string;
  return nullptr;
}

// Frees the filters pushed onto data, leaving data itself.
void FreeChainAbove(BIO* chain, BIO* data) {
  // BIO_pop detaches the top filter and returns the rest, so freeing the popped one alone leaves
  // the chain below intact; stopping at data leaves the source with its caller.
  while (chain && chain != data) {
    BIO* next = BIO_pop(chain);
    BIO_free(chain);
    chain = next;
  }
}

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  // snprintf truncates to N-1 characters and always terminates; a null text gives an empty field.
  snprintf(field, N, "%s", text ? text : "");
}

void DigestAlgorithmName(const X509_ALGOR* algorithm, char (&out)[64]) {
  out[0] = 0;
  if (!algorithm || !algorithm->algorithm) return;
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  if (nid != NID_undef) {
    CopyText(out, OBJ_nid2sn(nid));
  } else {
    // An algorithm not known here is shown by its number.
    OBJ_obj2txt(out, sizeof out, algorithm->algorithm, 1);
  }
}

// The messageDigest attribute when it has its proper type. A signer whose attribute is anything
// else fails here, never reaching PKCS7_signatureVerify: older OpenSSL releases read the value
// as an OCTET STRING whatever its type.
const ASN1_OCTET_STRING* MessageDigestAttribute(PKCS7_SIGNER_INFO* si, bool* malformed = nullptr) {
  if (malformed) *malformed = false;
  // No signed attributes at all is not malformed: the signature then covers the content digest
  // directly, so null is returned without the flag.
  if (!PKCS7_get_signed_attributes(si) || sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(si)) == 0)
    return nullptr;
  const ASN1_TYPE* value = PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest);
  // When other signed attributes exist, a missing messageDigest sets the flag as well as a
  // mistyped one, so such a signer can never verify.
  if (!value || value->type != V_ASN1_OCTET_STRING || !value->value.octet_string) {
    if (malformed) *malformed = true;
    return nullptr;
  }
  return value->value.octet_string;
}

// The signer's signature over the content that content has digested, with cert's key.
bool SignatureVerifies(BIO* content, PKCS7* envelope, PKCS7_SIGNER_INFO* si, X509* cert) {
  bool malformedDigest = false;
  MessageDigestAttribute(si, &malformedDigest);
  // Only the flag is used here; the digest itself is compared inside PKCS7_signatureVerify.
  return !malformedDigest && PKCS7_signatureVerify(content, envelope, si, cert) > 0;
}

// The digest as the report shows it, as many whole bytes as the field holds.
void DigestText(const ASN1_OCTET_STRING* digest, char (&out)[68]) {
  out[0] = 0;
  if (!digest) return;
  // (68 - 1) / 2 = 33 bytes at most, at two hex digits a byte with room for the terminator: a
  // 32-byte SHA-256 digest fits whole, a 64-byte SHA-512 digest shows its first 33 bytes.
  const int bytes = std::min(ASN1_STRING_length(digest), static_cast<int>((sizeof out - 1) / 2));
  BinToHex(out, ASN1_STRING_get0_data(digest), bytes);
}

// A PKCS#7 object from an attribute value holding its DER, or null.
template <typename T, T* (*Decode)(T**, const unsigned char**, long)>
T* DecodeSequence(const ASN1_TYPE* value) {
  // Any other value type yields null; the bytes of value.sequence are handed to Decode as they
  // stand.
  if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) return nullptr;
  const unsigned char* p = ASN1_STRING_get0_data(value->value.sequence);
  return Decode(nullptr, &p, ASN1_STRING_length(value->value.sequence));
}

// The first value of the signer's first time-stamp token attribute: verified over the signer's
// signature value.
void CheckSignerTimeStamp(PKCS7_SIGNER_INFO* si, SignerResult* signer, int* code) {
  // PKCS7_get_attribute reads the unsigned attributes; without a token attribute the record's
  // time-stamp fields stay as they were.
  const ASN1_TYPE* value = PKCS7_get_attribute(si, NID_id_smime_aa_timeStampToken);
  if (!value) return;
  // A value that does not decode gives a null token, which is still passed on for verification.
  Pkcs7Ptr token(DecodeSequence<PKCS7, d2i_PKCS7>(value));
  auto result = std::make_unique<TimeStampResult>();
  // The token is checked against the signer's signature value bytes, not against the content.
  int tokenCode = VerifyTimeStampToken(ASN1_STRING_get0_data(si->enc_digest), ASN1_STRING_length(si->enc_digest),
                                       token.get(), result.get());
  // Only a token that verified has its time compared with signingTime, so the caller must set
  // signingTime before this runs.
  if (!tokenCode) tokenCode = CheckTokenAfterSigning(result->time, signer->signingTime);
  signer->timeStampCode = tokenCode;
  // The shared code keeps any earlier error; the signer's own record always gets the token's code.
  if (!*code) *code = tokenCode;
  signer->tsaCheck.certificate = result->tsaCheck.certificate;
  // The authority certificate moves to the signer record; clearing it here keeps
  // FreeTimeStampResult from freeing it.
  result->tsaCheck.certificate = nullptr;
  signer->tsaCheck.verificationTime = result->time;
  signer->timeStampTime = result->time;
  FreeTimeStampResult(result.get());
}

// Every value of every countersignature attribute, as the signers of a detached envelope whose
// content is the signer's signature value; null when there are none.
Pkcs7Ptr CounterSignatureEnvelope(PKCS7_SIGNER_INFO* si) {
  // Created only on the first value that decodes, so a signer without any usable countersignature
  // gives null.
  Pkcs7Ptr envelope;
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(si);
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != NID_pkcs9_countersignature) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
      PKCS7_SIGNER_INFO* counter =
          DecodeSequence<PKCS7_SIGNER_INFO, d2i_PKCS7_SIGNER_INFO>(X509_ATTRIBUTE_get0_type(attribute, v));
      // Values that do not decode are skipped silently.
      if (!counter) continue;
      if (!envelope) {
        envelope.reset(PKCS7_new());
        if (!envelope || !PKCS7_set_type(envelope.get(), NID_pkcs7_signed)) {
          PKCS7_SIGNER_INFO_free(counter);
          return nullptr;
        }
      }
      // Each countersigner's digest algorithm is listed so DigestChain digests the signature value
      // with it; repeats are folded there. A failed push only drops the algorithm.
      X509_ALGOR* algorithm = X509_ALGOR_dup(counter->digest_alg);
      if (!algorithm || !sk_X509_ALGOR_push(envelope->d.sign->md_algs, algorithm)) X509_ALGOR_free(algorithm);
      // Once pushed, the decoded signer belongs to the envelope.
      if (!sk_PKCS7_SIGNER_INFO_push(envelope->d.sign->signer_info, counter)) PKCS7_SIGNER_INFO_free(counter);
    }
  }
  return envelope;
}

// The countersigners of si, each verified into a new record of signer.
void CheckCounterSigners(STACK_OF(X509)* certificates, PKCS7_SIGNER_INFO* si, SignerResult* signer, int depth,
                         int* code) {
  Pkcs7Ptr counters = CounterSignatureEnvelope(si);
  if (!counters) return;
  // The depth is checked only when countersigners exist: a signer at the limit without any passes,
  // and one with any gets 20126 with none of them examined.
  if (depth >= MAX_COUNTER_SIGNER_DEPTH) {
    signer->counterErrorCode = 20126;
    if (!*code) *code = 20126;
    return;
  }
  // The memory BIO reads the signature value in place, so si must outlive the stream.
  BIO* data = BIO_new_mem_buf(ASN1_STRING_get0_data(si->enc_digest), ASN1_STRING_length(si->enc_digest));
  BIO* chain = data ? DigestChain(counters->d.sign->md_algs, data) : nullptr;
  if (!chain) {
    // DigestChain leaves data with its caller on failure, so it is freed alone. The record shows
    // 20126 while the shared code shows 20200.
    BIO_free(data);
    signer->counterErrorCode = 20126;
    if (!*code) *code = 20200;
    return;
  }
  BioPtr stream(chain);
  char block[READ_BLOCK];
  // Reading to the end leaves each filter holding the digest of the signature value.
  while (BIO_read(stream.get(), block, sizeof block) > 0) {
  }
  STACK_OF(PKCS7_SIGNER_INFO)* counterInfos = PKCS7_get_signer_info(counters.get());
  int count = 0;
  // Slots are filled until VerifySignerInfo reports no signer at the index (20112 or 20111). A
  // countersigner lacking its identifier or signature value gives 20112 too and so ends the list.
  for (int i = 0; i < MAX_COUNTER_SIGNERS; ++i) {
    SignerResult* counter = NewSignerResult();
    if (!counter) {
      if (!*code) *code = 20200;
      break;
    }
    const int counterCode = VerifySignerInfo(certificates, counterInfos, counters.get(), counter, i, stream.get(),
                                             depth + 1);
    if (counterCode == 20112 || counterCode == 20111) {
      DeleteSignerResult(counter);
      break;
    }
    signer->counterSigners[count++] = counter;
    // The signer's level drops to its weakest countersigner's: a signer at 2 with a countersigner
    // at 1 ends at 1.
    signer->cadesLevel = std::min(signer->cadesLevel, counter->cadesLevel);
    if (counterCode) {
      // The record says a countersigner failed, whatever failed in it.
      signer->counterErrorCode = 20126;
      if (!*code) *code = 20126;
    }
  }
  signer->counterSignerCount = count;
}

// A signer's level as its verification leaves it: the version of its signing-certificate
// attribute when its certificate is among certificates (else 0), lowered by its countersigners'.
int SignerInfoCadesLevel(STACK_OF(X509)* certificates, PKCS7_SIGNER_INFO* si, int depth) {
  // The same lookup as VerifySignerInfo, so both read the level from the same certificate.
  X509* cert = certificates ? X509_find_by_issuer_and_serial(certificates, si->issuer_and_serial->issuer,
                                                             si->issuer_and_serial->serial)
                            : nullptr;
  int level = 0;
  if (cert) {
    // Without the certificate the level is 0; with it, the level is whatever
    // EssCheckSigningCertificate stores, and -1 if it stores nothing.
    int version = -1;
    EssCheckSigningCertificate(PKCS7_get_signed_attributes(si), cert, &version, nullptr);
    level = version;
  }
  // Past the depth limit, countersigners are not consulted and the level comes from this signer
  // alone; verification instead fails such a signer with 20126.
  Pkcs7Ptr counters = depth < MAX_COUNTER_SIGNER_DEPTH ? CounterSignatureEnvelope(si) : nullptr;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = counters ? PKCS7_get_signer_info(counters.get()) : nullptr;
  for (int i = 0; i < MAX_COUNTER_SIGNERS && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* counter = sk_PKCS7_SIGNER_INFO_value(infos, i);
    // Stops at the first incomplete countersigner, where the countersigner loop of the
    // verification also ends.
    if (!counter || !counter->issuer_and_serial || !counter->enc_digest) break;
    level = std::min(level, SignerInfoCadesLevel(certificates, counter, depth + 1));
  }
  return level;
}

}  // namespace

// With no known algorithm in the list, the result is data itself.
BIO* DigestChain(const STACK_OF(X509_ALGOR)* algorithms, BIO* data) {
  BIO* chain = data;
  std::vector<int> seen;
  for (int i = 0; i < sk_X509_ALGOR_num(algorithms); ++i) {
    const X509_ALGOR* algorithm = sk_X509_ALGOR_value(algorithms, i);
    const EVP_MD* md = algorithm ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
    // Unknown algorithms are skipped, not failed. Repeats are compared by digest type, so SHA-256
    // listed twice, with or without parameters, gets one filter.
    if (!md || std::find(seen.begin(), seen.end(), EVP_MD_get_type(md)) != seen.end()) continue;
    BIO* filter = BIO_new(BIO_f_md());
    if (!filter || BIO_set_md(filter, md) <= 0) {
      BIO_free(filter);
      // The filters pushed so far are freed, but data is kept because its caller still owns it.
      FreeChainAbove(chain, data);
      return nullptr;
    }
    seen.push_back(EVP_MD_get_type(md));
    // Each new filter goes on top, so bytes read through the chain pass through every digest.
    chain = BIO_push(filter, chain);
  }
  return chain;
}

bool HasKeyUsage(X509* cert, uint32_t usage) {
  // The EXFLAG_KUSAGE test is needed because OpenSSL's X509_get_key_usage reports every bit set
  // for a certificate without the extension.
  return cert && (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) && (X509_get_key_usage(cert) & usage);
}

int ReadPkcs7Content(BIO** stream, PKCS7* envelope, const void* detached, int64_t detachedLen, unsigned char** content,
                     int64_t* contentLen) {
  *stream = nullptr;
  if (content) *content = nullptr;
  if (contentLen) *contentLen = 0;
  // Output parameters are reset first, so on any error the caller sees no stream, no copy and
  // length 0.
  if (!envelope || !PKCS7_type_is_signed(envelope) || !envelope->d.sign) return 20114;

  BIO* data = nullptr;
  int64_t length = 0;
  if (!IsDetached(envelope)) {
    ASN1_OCTET_STRING* octets = ContentOctets(envelope);
    // Embedded content of a type without octets is treated as having no content.
    if (!octets) return 20114;
    data = BIO_new_mem_buf(ASN1_STRING_get0_data(octets), ASN1_STRING_length(octets));
    length = ASN1_STRING_length(octets);
  } else {
    // detachedLen 0 is no data; a negative value means detached is a file path.
    if (!detached || detachedLen == 0) return 20114;
    // A file's length is its size when opened; bytes appended later are neither read nor digested.
    data = OpenInputStream(detached, detachedLen < 0 ? -1 : detachedLen, &length);
  }
  if (!data) return 20200;
  BIO* chain = DigestChain(envelope->d.sign->md_algs, data);
  if (!chain) {
    // DigestChain failed, so data is still owned here and is freed alone.
    BIO_free(data);
    return 20200;
  }
  // From here on, owned frees the chain and data on every early return.
  BioPtr owned(chain);
  // Only with a negative detachedLen: an empty file is no content, while empty embedded octets
  // pass when detachedLen is 0 or more.
  if (length <= 0 && detachedLen < 0) return 20114;

  unsigned char* copy = nullptr;
  if (content) {
    // One extra byte for the terminating zero: 1000 bytes of content allocate 1001.
    copy = new (std::nothrow) unsigned char[static_cast<size_t>(length) + 1];
    if (!copy) return 20200;
  }
  std::unique_ptr<unsigned char[]> ownedCopy(copy);
  int64_t read = 0;
  // The content is read straight into its copy; without one, through a block that is dropped.
  std::vector<unsigned char> block(copy ? 0 : CONTENT_BLOCK);
  while (read < length) {
    // 100000 bytes are read as 65536 and then 34464.
    const int want = static_cast<int>(std::min<int64_t>(CONTENT_BLOCK, length - read));
    const int got = BIO_read(chain, copy ? copy + read : block.data(), want);
    // A short read ends the loop early; read then counts only what was digested and copied.
    if (got <= 0) break;
    read += got;
  }
  if (read == 0 && detachedLen < 0) return 20114;
  if (copy) {
    // read never exceeds length, so the terminator stays inside the length + 1 allocation.
    copy[read] = 0;
    *content = ownedCopy.release();
  }
  if (contentLen) *contentLen = read;
  *stream = owned.release();
  return 0;
}

int VerifySigners(unsigned char** content, int64_t* contentLen, const void* detached, int64_t detachedLen,
                  PKCS7* envelope, SignersResult* signers) {
  if (!envelope || !PKCS7_type_is_signed(envelope) || !envelope->d.sign) {
    signers->errorCode = 20103;
    return 20103;
  }
  BIO* raw = nullptr;
  int result = ReadPkcs7Content(&raw, envelope, detached, detachedLen, content, contentLen);
  if (result != 0) {
    signers->errorCode = result;
    return result;
  }
  BioPtr stream(raw);
  // The digesting stream is freed after the signers are checked; the content copy, if any, is the
  // caller's already.
  return VerifySignersOver(stream.get(), envelope, signers);
}

int VerifySignersOver(BIO* digested, PKCS7* envelope, SignersResult* signers) {
  int result = 0;
  STACK_OF(X509)* certificates = envelope->d.sign->cert;
  STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(envelope);
  int count = 0;
  // Signers are taken by index until there is none at it; beyond MAX_SIGNERS, further signers are
  // not examined.
  for (int i = 0; i < MAX_SIGNERS; ++i) {
    SignerResult* signer = &signers->signer[i];
    const int code = VerifySignerInfo(certificates, signerInfos, envelope, signer, i, digested);
    if (code == 20112 || code == 20111) {
      // The record may hold what VerifySignerInfo wrote, so it is freed and zeroed, and count
      // covers only filled records.
      FreeSignerResult(signer);
      memset(signer, 0, sizeof *signer);
      break;
    }
    // The envelope's level is the minimum over its signers, starting from the value the caller
    // set.
    signers->cadesLevel = std::min(signers->cadesLevel, signer->cadesLevel);
    // A failing first signer keeps its own code; a failing later one gives 20121.
    if (code) result = i == 0 ? code : 20121;
    ++count;
  }
  // Which signer of several failed is told by its own record; the level says that one did,
  // wherever it stands. A signed envelope without any signer has verified nothing.
  if (count > 1 && result != 0) result = 20121;
  if (count == 0) result = 20112;
  signers->count = count;
  signers->errorCode = result;
  return result;
}

int VerifySignerInfo(STACK_OF(X509)* certificates, STACK_OF(PKCS7_SIGNER_INFO)* signerInfos, PKCS7* envelope,
                     SignerResult* signer, int index, BIO* content, int depth) {
  const int cadesVerify = GetBaseConfig()->CadesVerify;
  // Every return passes through done, so the record's errorCode always equals the returned code.
  auto done = [signer](int code) {
    signer->errorCode = code;
    return code;
  };
  if (!envelope || !PKCS7_type_is_signed(envelope)) return done(20103);
  if (!signerInfos) return done(20112);
  if (index < 0 || index >= sk_PKCS7_SIGNER_INFO_num(signerInfos)) return done(20111);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signerInfos, index);
  // A signer lacking its identifier or signature value is reported as no signer, which ends the
  // callers' loops.
  if (!si || !si->issuer_and_serial || !si->enc_digest) return done(20112);

  int code = 0;
  DigestAlgorithmName(si->digest_alg, signer->digestAlgorithm);

  X509* cert = certificates ? X509_find_by_issuer_and_serial(certificates, si->issuer_and_serial->issuer,
                                                             si->issuer_and_serial->serial)
                            : nullptr;
  // Read before the certificate lookup, so the digest is shown even when the certificate is
  // missing.
  const ASN1_OCTET_STRING* messageDigest = MessageDigestAttribute(si);
  if (!cert) {
    code = 20113;
  } else {
    // The record gets its own copy, apart from the envelope's certificate.
    signer->certCheck.certificate = X509_dup(cert);
    if (!SignatureVerifies(content, envelope, si, cert)) code = 20115;

    int version = -1;
    // The attribute is always checked so that the level is set; its code only counts under
    // CadesVerify 1, for a non-repudiation certificate whose signature verified.
    const int essCode = EssCheckSigningCertificate(PKCS7_get_signed_attributes(si), cert, &version, nullptr);
    signer->cadesLevel = version;
    if (cadesVerify == 1 && HasKeyUsage(cert, KU_NON_REPUDIATION) && code == 0) {
      if (essCode != 0) code = essCode;
      // Under that rule, a signer digesting with SHA-1 gets ESS_ERR_NOT_SHA256 even when its
      // attribute is valid.
      if (code == 0 && OBJ_obj2nid(si->digest_alg->algorithm) != NID_sha256) code = ESS_ERR_NOT_SHA256;
    }
  }

  if (PKCS7_get_signed_attributes(si) && sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(si)) > 0) {
    signer->signingTime = Asn1TimeToTime(GetSigningTimeAttribute(si));
    DigestText(messageDigest, signer->digest);
  }

  // The time-stamp check compares against signingTime, so it comes after that is set; both checks
  // leave an earlier code in place.
  CheckSignerTimeStamp(si, signer, &code);
  CheckCounterSigners(certificates, si, signer, depth, &code);
  return done(code);
}

int VerifyTimeStampToken(const void* data, int64_t length, PKCS7* token, TimeStampResult* result) {
  // Freed before clearing, so a reused result releases what it held before.
  FreeTimeStampResult(result);
  ClearTimeStampResult(result);
  int64_t time = 0;
  X509* authority = nullptr;
  // A file as the request opened it, never what its name leads to by now; the client takes an
  // int length, and data beyond it is not handed over as bytes.
  BIO* source = data && length <= INT_MAX ? OpenInputStream(data, length, nullptr) : nullptr;
  const int code = CTimeStampCli::VerifyToken(source, token, &time, &authority, result->info, sizeof result->info);
  BIO_free(source);
  result->resultCode = code;
  result->time = time;
  // The token's time serves both as the result's time and as the time the authority certificate is
  // checked at.
  result->tsaCheck.verificationTime = time;
  result->tsaCheck.certificate = authority;
  return code;
}

int CheckSignersCover(BIO* digested, PKCS7* envelope, int position) {
  if (!envelope || !PKCS7_type_is_signed(envelope) || !envelope->d.sign) return 20112;
  STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(envelope);
  const int count = sk_PKCS7_SIGNER_INFO_num(signerInfos);
  // A position past the end is no signer; with 3 signers, position 1 checks only index 1 and
  // position -1 checks 0 to 2.
  if (position >= count) return 20112;
  for (int i = position < 0 ? 0 : position; i < (position < 0 ? count : position + 1); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signerInfos, i);
    if (!si || !si->issuer_and_serial || !si->enc_digest) return 20112;
    X509* cert = X509_find_by_issuer_and_serial(envelope->d.sign->cert, si->issuer_and_serial->issuer,
                                                si->issuer_and_serial->serial);
    if (!cert) return 20113;
    // Each signer verifies over the same chain, taking the digest of its own algorithm from it.
    if (!SignatureVerifies(digested, envelope, si, cert)) return 20115;
  }
  return 0;
}

int SignersCadesLevel(PKCS7* envelope) {
  // The minimum over the signers, starting at 10, so an envelope without any signer returns 10.
  int level = 10;
  if (!envelope || !PKCS7_type_is_signed(envelope)) return level;
  STACK_OF(X509)* certificates = envelope->d.sign->cert;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(envelope);
  for (int i = 0; i < MAX_SIGNERS && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
    // Stops at the first incomplete signer, just as verification ends its signer list there.
    if (!si || !si->issuer_and_serial || !si->enc_digest) break;
    level = std::min(level, SignerInfoCadesLevel(certificates, si, 0));
  }
  return level;
}
