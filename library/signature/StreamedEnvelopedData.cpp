/*
 * Reads an enveloped or signed-and-enveloped envelope from a stream without loading its encrypted
 * content. ReadHead walks down to the encrypted content info, keeps the version, recipients,
 * digest algorithms and content-info header as DER in head_, and decodes them into a PKCS7 without
 * content. ReadContent then streams the encrypted octets to a sink and closes each open element,
 * keeping a signed-and-enveloped envelope's trailing certificates, CRLs and signers in tail_,
 * which Frame decodes together with head_. The calls must come in that order, since each continues
 * where the reader stopped.
 */
#include "library/signature/StreamedEnvelopedData.h"

#include <openssl/asn1.h>

#include <vector>

#include "library/signature/Base64Stream.h"
#include "library/signature/StreamedSignedData.h"

namespace {

using namespace berstream;

// Limit for elements that are read whole: OIDs, versions and algorithm identifiers.
constexpr int64_t MAX_SMALL_ELEMENT = 4096;
// Recipient entries: a few hundred bytes each.
constexpr int64_t MAX_RECIPIENTS = 16LL << 20;

// DER INTEGERs: an enveloped data must have version 0 or 5, a signed-and-enveloped data version 1.
const unsigned char VERSION_0[] = {0x02, 0x01, 0x00};
const unsigned char VERSION_1[] = {0x02, 0x01, 0x01};
// An enveloped data whose content was compressed before it was encrypted.
const unsigned char VERSION_5[] = {0x02, 0x01, 0x05};
// Digest algorithms of a signed-and-enveloped data: a few dozen bytes each.
constexpr int64_t MAX_DIGEST_ALGORITHMS = 64 * 1024;

// The envelope's type and its elements, as DER that d2i_PKCS7 reads.
PKCS7* Decode(const std::vector<unsigned char>& oid, std::vector<unsigned char> der) {
  WrapInContentInfo(der, oid.data(), oid.size());
  const unsigned char* p = der.data();
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

// The next element whole, appended to out.
bool Append(Reader& reader, int tag, std::vector<unsigned char>& out, int64_t maxSize) {
  Header h;
  // Fails when the tag differs or the element is larger than maxSize.
  return reader.ReadHeader(h) && h.Is(tag) && reader.ReadElement(h, out, maxSize);
}

}  // namespace

EnvelopedEnvelopeReader::EnvelopedEnvelopeReader(BIO* in, int64_t size) : reader_(in, size) {}

PKCS7* EnvelopedEnvelopeReader::ReadHead() {
  std::vector<unsigned char> version, recipients, algorithms, contentInfo;
  if (!reader_.Enter(outer_, TAG_SEQUENCE, CLASS_UNIVERSAL, &outerEnd_) ||
      !reader_.ReadTagged(TAG_OID, oid_, MAX_SMALL_ELEMENT))
    return nullptr;
  signedAndEnveloped_ = Equals(oid_, OID_SIGNED_AND_ENVELOPED_DATA);
  if (!signedAndEnveloped_ && !Equals(oid_, OID_ENVELOPED_DATA)) return nullptr;
  // Each element must come in this order; a missing, mistyped or oversized one fails the whole
  // head.
  if (!reader_.Enter(explicit_, 0, CLASS_CONTEXT, &explicitEnd_) ||
      !reader_.Enter(envelopedData_, TAG_SEQUENCE, CLASS_UNIVERSAL, &envelopedDataEnd_) ||
      !reader_.ReadTagged(TAG_INTEGER, version, MAX_SMALL_ELEMENT) ||
      !(signedAndEnveloped_ ? Equals(version, VERSION_1) : Equals(version, VERSION_0) || Equals(version, VERSION_5)) ||
      !reader_.ReadTagged(TAG_SET, recipients, MAX_RECIPIENTS) ||
      (signedAndEnveloped_ && !reader_.ReadTagged(TAG_SET, algorithms, MAX_DIGEST_ALGORITHMS)) ||
      !reader_.Enter(contentInfo_, TAG_SEQUENCE, CLASS_UNIVERSAL, &contentInfoEnd_) ||
      !Append(reader_, TAG_OID, contentInfo, MAX_SMALL_ELEMENT) ||
      !Append(reader_, TAG_SEQUENCE, contentInfo, MAX_SMALL_ELEMENT))
    return nullptr;
  // After the algorithm identifier, the encrypted content info either ends or holds a [0] content;
  // an indefinite one may end with end-of-contents right here.
  if (contentInfo_.indefinite || reader_.Position() < contentInfoEnd_) {
    Header next;
    if (!reader_.ReadHeader(next)) return nullptr;
    if (next.IsEndOfContents() && contentInfo_.indefinite) {
      contentInfo_.indefinite = false;
      contentInfoEnd_ = reader_.Position();
    } else if (next.Is(0, CLASS_CONTEXT)) {
      // Only the header is read; the octets stay in the stream for ReadContent.
      content_ = next;
      hasContent_ = true;
    } else {
      return nullptr;
    }
  }

  // The envelope without its content; a signed-and-enveloped one with no signers yet.
  WrapIn(contentInfo, TAG_SEQUENCE, V_ASN1_UNIVERSAL);
  head_ = version;
  head_.insert(head_.end(), recipients.begin(), recipients.end());
  head_.insert(head_.end(), algorithms.begin(), algorithms.end());
  head_.insert(head_.end(), contentInfo.begin(), contentInfo.end());
  std::vector<unsigned char> der = head_;
  // A signed-and-enveloped data does not decode without its signer infos, so an empty SET is
  // appended to this copy only; head_ keeps none.
  if (signedAndEnveloped_) der.insert(der.end(), {0x31, 0x00});
  return Decode(oid_, std::move(der));
}

bool EnvelopedEnvelopeReader::ReadContent(const berstream::ByteSink& sink) {
  if (hasContent_ && !reader_.ReadOctets(content_, sink)) return false;
  // The content info may have been closed already by an end-of-contents that ReadHead met.
  const bool contentInfoClosed = !contentInfo_.indefinite && reader_.Position() == contentInfoEnd_;
  if (!contentInfoClosed && !reader_.Close(contentInfo_, contentInfoEnd_)) return false;
  // A signed-and-enveloped data's certificates, CRLs and signers follow its content.
  const bool envelopedDataClosed = signedAndEnveloped_
                                       ? reader_.ReadRest(envelopedData_, envelopedDataEnd_, tail_, MAX_ENVELOPE_FRAME)
                                       : reader_.Close(envelopedData_, envelopedDataEnd_);
  return envelopedDataClosed && reader_.Close(explicit_, explicitEnd_) && reader_.Close(outer_, outerEnd_);
}

PKCS7* EnvelopedEnvelopeReader::Frame() const {
  // Empty until ReadHead has got through the content info.
  if (head_.empty()) return nullptr;
  std::vector<unsigned char> der = head_;
  // tail_ is empty for a plain enveloped data, and before ReadContent has run.
  der.insert(der.end(), tail_.begin(), tail_.end());
  return Decode(oid_, std::move(der));
}

bool IsStreamableEnvelopedFile(const char* path) {
  int64_t size = 0;
  BIO* in = path ? OpenEnvelopeFile(path, &size, nullptr) : nullptr;
  if (!in) return false;
  // Only the head is parsed; the result tells whether it decoded.
  EnvelopedEnvelopeReader reader(in, size);
  PKCS7* head = reader.ReadHead();
  BIO_free(in);
  PKCS7_free(head);
  return head != nullptr;
}
