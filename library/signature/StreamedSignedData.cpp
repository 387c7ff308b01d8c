/*
 * Reads a signed-data envelope from a stream in three steps that must come in order. ReadHead
 * walks down to the content's OCTET STRING header and keeps the version and the digest-algorithm
 * list. ReadContent streams the octets to a sink. ReadTail collects the certificates, CRLs and
 * signers and rebuilds them, with the kept head, into a detached signed-data object. The
 * file-level functions open the envelope through WithReader: ReadSignedFileFrame digests the
 * content during its single pass, and CopySignedFileContent reads the content again for output.
 */
#include "library/signature/StreamedSignedData.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>

#include "library/signature/Base64Stream.h"
#include "library/signature/RequestInputs.h"
#include "library/signature/SignerVerification.h"

namespace {

using namespace berstream;

// Bound on the OIDs and the version integer, which are read whole into memory.
constexpr int64_t MAX_SMALL_ELEMENT = 256;

}  // namespace

SignedEnvelopeReader::SignedEnvelopeReader(BIO* in, int64_t size) : reader_(in, size) {}

// ReadHead leaves the list null when it fails before decoding it, and sk_X509_ALGOR_pop_free
// accepts null.
SignedEnvelopeReader::~SignedEnvelopeReader() { sk_X509_ALGOR_pop_free(algorithms_, X509_ALGOR_free); }

bool SignedEnvelopeReader::ReadHead() {
  std::vector<unsigned char> oid;
  if (!reader_.Enter(outer_, TAG_SEQUENCE, CLASS_UNIVERSAL, &outerEnd_)) return false;
  if (!reader_.ReadTagged(TAG_OID, oid, MAX_SMALL_ELEMENT) || !Equals(oid, OID_SIGNED_DATA))
    return false;
  if (!reader_.Enter(explicit_, 0, CLASS_CONTEXT, &explicitEnd_) ||
      !reader_.Enter(signedData_, TAG_SEQUENCE, CLASS_UNIVERSAL, &signedDataEnd_))
    return false;
  // The version and the algorithm SET are kept as their DER bytes so that ReadTail can put them
  // back unchanged.
  if (!reader_.ReadTagged(TAG_INTEGER, version_, MAX_SMALL_ELEMENT) ||
      !reader_.ReadTagged(TAG_SET, algorithmsDer_, MAX_ENVELOPE_FRAME))
    return false;
  // The list is a SET where X509_ALGORS reads a SEQUENCE; the contents are the same.
  std::vector<unsigned char> list = algorithmsDer_;
  // Only a copy gets the SEQUENCE tag 0x30; algorithmsDer_ keeps the SET for ReadTail.
  list[0] = 0x30;
  const unsigned char* p = list.data();
  X509_ALGORS* algorithms = nullptr;
  if (!d2i_X509_ALGORS(&algorithms, &p, static_cast<long>(list.size()))) return false;
  algorithms_ = algorithms;

  if (!reader_.Enter(contentInfo_, TAG_SEQUENCE, CLASS_UNIVERSAL, &contentInfoEnd_)) return false;
  if (!reader_.ReadTagged(TAG_OID, oid, MAX_SMALL_ELEMENT) || !Equals(oid, OID_DATA)) return false;
  // A definite-length content info that ends right after its OID carries no content, so the
  // envelope is detached and hasContent_ stays false.
  if (!contentInfo_.indefinite && reader_.Position() >= contentInfoEnd_) return true;  // ended: no content
  Header next;
  if (!reader_.ReadHeader(next)) return false;
  // An indefinite content info can end with end-of-contents right after the OID. It is marked
  // closed and its end is recorded, so ReadTail does not look for that end again.
  if (next.IsEndOfContents()) {
    contentInfo_.indefinite = false;  // closed already
    contentInfoEnd_ = reader_.Position();
    return true;
  }
  if (!next.Is(0, CLASS_CONTEXT) || !next.constructed) return false;
  contentExplicit_ = next;
  contentExplicitEnd_ = reader_.EndOf(next);
  // Only the OCTET STRING header is read here; its octets, possibly in constructed pieces, are
  // left for ReadContent to stream.
  if (!reader_.ReadHeader(octets_) || !octets_.Is(TAG_OCTET_STRING)) return false;
  hasContent_ = true;
  return true;
}

bool SignedEnvelopeReader::ReadContent(const berstream::ByteSink& sink) {
  // A detached envelope has no octets, so nothing reaches sink and the call succeeds.
  if (!hasContent_) return true;
  return reader_.ReadOctets(octets_, sink) && reader_.Close(contentExplicit_, contentExplicitEnd_);
}

PKCS7* SignedEnvelopeReader::ReadTail() {
  // The content info ends here, unless it was closed while looking for content.
  if (hasContent_ || contentInfoEnd_ != reader_.Position() || contentInfo_.indefinite)
    if (!reader_.Close(contentInfo_, contentInfoEnd_)) return nullptr;

  std::vector<unsigned char> tail;  // certificates, CRLs and signers as they stand
  Header h;
  bool signers = false;
  // Certificates [0] and CRLs [1] are copied as they come until the SET of signers, which ends the
  // loop; any other element, or a primitive one, fails.
  while (!signers) {
    if (!reader_.ReadHeader(h)) return nullptr;
    const bool certificates = h.Is(0, CLASS_CONTEXT) || h.Is(1, CLASS_CONTEXT);
    signers = h.Is(TAG_SET);
    if ((!certificates && !signers) || !h.constructed) return nullptr;
    if (!reader_.ReadElement(h, tail, MAX_ENVELOPE_FRAME)) return nullptr;
  }
  // Closing from the innermost element outward checks that each of the three enclosing elements
  // ends where its header said.
  if (!reader_.Close(signedData_, signedDataEnd_) || !reader_.Close(explicit_, explicitEnd_) ||
      !reader_.Close(outer_, outerEnd_))
    return nullptr;

  // The rebuilt content info holds only the id-data OID, so the decoded object is detached. It is
  // made of the version, the algorithm SET, that content info and the tail, wrapped as a
  // signed-data content info.
  std::vector<unsigned char> contentInfo(OID_DATA, OID_DATA + sizeof OID_DATA);
  WrapIn(contentInfo, TAG_SEQUENCE, V_ASN1_UNIVERSAL);
  std::vector<unsigned char> der = version_;
  der.insert(der.end(), algorithmsDer_.begin(), algorithmsDer_.end());
  der.insert(der.end(), contentInfo.begin(), contentInfo.end());
  der.insert(der.end(), tail.begin(), tail.end());
  WrapInContentInfo(der, OID_SIGNED_DATA, sizeof OID_SIGNED_DATA);
  const unsigned char* p = der.data();
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

namespace {

// The context of the digesting filter of the chain that digests with nid, or null.
EVP_MD_CTX* DigestContext(BIO* chain, int nid) {
  // Each step moves past the filter just found, so every digesting filter in the chain is tried in
  // turn.
  for (BIO* filter = chain; (filter = BIO_find_type(filter, BIO_TYPE_MD)); filter = BIO_next(filter)) {
    EVP_MD_CTX* context = nullptr;
    if (BIO_get_md_ctx(filter, &context) > 0 && context && EVP_MD_CTX_get_type(context) == nid) return context;
  }
  return nullptr;
}

// A stream that digests what is written to it with each known algorithm of the list, and with
// SHA-256 whatever the list holds; null on failure.
BIO* ContentDigests(const STACK_OF(X509_ALGOR)* algorithms) {
  // The null sink ends the chain, so written bytes are digested and then dropped. When the chain
  // cannot be built, the sink is still ours to free.
  BIO* sink = BIO_new(BIO_s_null());
  BIO* chain = sink ? DigestChain(algorithms, sink) : nullptr;
  if (!chain) {
    BIO_free(sink);
    return nullptr;
  }
  // SHA-256 is added in front only when the list did not already bring it, so it is never computed
  // twice.
  if (DigestContext(chain, NID_sha256)) return chain;
  BIO* sha256 = BIO_new(BIO_f_md());
  if (!sha256 || BIO_set_md(sha256, EVP_sha256()) <= 0) {
    BIO_free(sha256);
    BIO_free_all(chain);
    return nullptr;
  }
  return BIO_push(sha256, chain);
}

// The SHA-256 of what went through a chain of ContentDigests.
bool Sha256Of(BIO* chain, std::vector<unsigned char>* digest) {
  const EVP_MD_CTX* context = DigestContext(chain, NID_sha256);
  // The digest is finalised on a copy, so the context in the chain stays open; ReadSignedFileFrame
  // may still hand that chain to its caller.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context || !copy || EVP_MD_CTX_copy_ex(copy.get(), context) != 1 ||
      EVP_DigestFinal_ex(copy.get(), value, &length) != 1)
    return false;
  digest->assign(value, value + length);
  return true;
}

// Runs read with a reader over the envelope in the file at path (and the stream under it); false
// when it cannot be opened.
template <typename Read>
bool WithReader(const char* path, Read read) {
  int64_t size = 0;
  BIO* in = path ? OpenEnvelopeFile(path, &size, nullptr) : nullptr;
  if (!in) return false;
  SignedEnvelopeReader reader(in, size);
  const bool done = read(reader, in);
  BIO_free(in);
  return done;
}

}  // namespace

bool IsStreamableSignedFile(const char* path, bool* detached) {
  return WithReader(path, [detached](SignedEnvelopeReader& reader, BIO*) {
    if (!reader.ReadHead()) return false;
    if (detached) *detached = !reader.HasContent();
    return true;
  });
}

PKCS7* ReadSignedFileFrame(const char* path, int64_t* contentLength, std::vector<unsigned char>* contentDigest,
                           BIO** digested) {
  PKCS7* frame = nullptr;
  *contentLength = 0;
  if (digested) *digested = nullptr;
  // One pass digests the content for every use: its signers' algorithms, and SHA-256.
  std::unique_ptr<BIO, void (*)(BIO*)> digests(nullptr, BIO_free_all);
  WithReader(path, [&](SignedEnvelopeReader& reader, BIO* in) {
    if (!reader.ReadHead() || !reader.HasContent()) return false;
    if (contentDigest || digested) {
      // The signers' algorithms are digested only when digested is asked for. With a null list,
      // ContentDigests still makes sure of SHA-256.
      digests.reset(ContentDigests(digested ? reader.DigestAlgorithms() : nullptr));
      if (!digests) return false;
    }
    const bool read = reader.ReadContent([&](const unsigned char* bytes, size_t n) {
      *contentLength += static_cast<int64_t>(n);
      return !digests || BIO_write(digests.get(), bytes, static_cast<int>(n)) == static_cast<int>(n);
    });
    frame = read ? reader.ReadTail() : nullptr;
    // When EnvelopeFileEnds reports more in the file after the envelope, the frame is dropped and
    // the call fails.
    if (frame && !EnvelopeFileEnds(in)) {
      PKCS7_free(frame);
      frame = nullptr;
    }
    return frame != nullptr;
  });
  // digests outlives the reader's lambda, so the SHA-256 is taken after the single pass. On
  // success the chain, with its digests still open, goes to the caller.
  if (frame && contentDigest && !Sha256Of(digests.get(), contentDigest)) {
    PKCS7_free(frame);
    return nullptr;
  }
  if (frame && digested) *digested = digests.release();
  return frame;
}

bool CopySignedFileContent(const char* path, const std::vector<unsigned char>& contentDigest, BIO* to) {
  // The content is read again from the file and written through the stream WriteAsBefore hands
  // over, together with SHA-256 and the digest taken earlier; the tail is not read.
  return WriteAsBefore(to, EVP_sha256(), contentDigest, [path](BIO* through) {
    return WithReader(path, [through](SignedEnvelopeReader& reader, BIO*) {
      return reader.ReadHead() && reader.ReadContent([through](const unsigned char* bytes, size_t n) {
        return BIO_write(through, bytes, static_cast<int>(n)) == static_cast<int>(n);
      });
    });
  });
}
