#include "library/signature/StreamedEnvelopedData.h"

#include <openssl/asn1.h>

#include <cstring>
#include <vector>

#include "library/signature/Base64Stream.h"
#include "library/signature/StreamedSignedData.h"

namespace {

using namespace berstream;

constexpr int64_t MAX_SMALL_ELEMENT = 4096;
// Recipient entries: a few hundred bytes each.
constexpr int64_t MAX_RECIPIENTS = 16LL << 20;

const unsigned char OID_ENVELOPED_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03};
const unsigned char OID_SIGNED_AND_ENVELOPED_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                       0xf7, 0x0d, 0x01, 0x07, 0x04};
const unsigned char VERSION_0[] = {0x02, 0x01, 0x00};
const unsigned char VERSION_1[] = {0x02, 0x01, 0x01};
// An enveloped data whose content was compressed before it was encrypted.
const unsigned char VERSION_5[] = {0x02, 0x01, 0x05};
// Digest algorithms of a signed-and-enveloped data: a few dozen bytes each.
constexpr int64_t MAX_DIGEST_ALGORITHMS = 64 * 1024;

bool Equals(const std::vector<unsigned char>& bytes, const unsigned char* expected, size_t size) {
  return bytes.size() == size && memcmp(bytes.data(), expected, size) == 0;
}

// The envelope's type and its elements, as DER that d2i_PKCS7 reads.
PKCS7* Decode(const std::vector<unsigned char>& oid, std::vector<unsigned char> der) {
  WrapIn(der, TAG_SEQUENCE, V_ASN1_UNIVERSAL);
  WrapIn(der, 0, V_ASN1_CONTEXT_SPECIFIC);
  der.insert(der.begin(), oid.begin(), oid.end());
  WrapIn(der, TAG_SEQUENCE, V_ASN1_UNIVERSAL);
  const unsigned char* p = der.data();
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

// Enters the next element, which must be constructed with that tag; end from EndOf.
bool Enter(Reader& reader, Header& h, int tag, int xclass, int64_t* end) {
  if (!reader.ReadHeader(h) || !h.Is(tag, xclass) || !h.constructed) return false;
  *end = reader.EndOf(h);
  return true;
}

// The next element whole, appended to out.
bool Append(Reader& reader, int tag, std::vector<unsigned char>& out, int64_t maxSize) {
  Header h;
  return reader.ReadHeader(h) && h.Is(tag) && reader.ReadElement(h, out, maxSize);
}

}  // namespace

EnvelopedEnvelopeReader::EnvelopedEnvelopeReader(BIO* in, int64_t size) : reader_(in, size) {}

PKCS7* EnvelopedEnvelopeReader::ReadHead() {
  std::vector<unsigned char> version, recipients, algorithms, contentInfo;
  if (!Enter(reader_, outer_, TAG_SEQUENCE, CLASS_UNIVERSAL, &outerEnd_) ||
      !reader_.ReadTagged(TAG_OID, oid_, MAX_SMALL_ELEMENT))
    return nullptr;
  signedAndEnveloped_ = Equals(oid_, OID_SIGNED_AND_ENVELOPED_DATA, sizeof OID_SIGNED_AND_ENVELOPED_DATA);
  if (!signedAndEnveloped_ && !Equals(oid_, OID_ENVELOPED_DATA, sizeof OID_ENVELOPED_DATA)) return nullptr;
  if (!Enter(reader_, explicit_, 0, CLASS_CONTEXT, &explicitEnd_) ||
      !Enter(reader_, envelopedData_, TAG_SEQUENCE, CLASS_UNIVERSAL, &envelopedDataEnd_) ||
      !reader_.ReadTagged(TAG_INTEGER, version, MAX_SMALL_ELEMENT) ||
      !(signedAndEnveloped_ ? Equals(version, VERSION_1, sizeof VERSION_1)
                            : Equals(version, VERSION_0, sizeof VERSION_0) ||
                                  Equals(version, VERSION_5, sizeof VERSION_5)) ||
      !reader_.ReadTagged(TAG_SET, recipients, MAX_RECIPIENTS) ||
      (signedAndEnveloped_ && !reader_.ReadTagged(TAG_SET, algorithms, MAX_DIGEST_ALGORITHMS)) ||
      !Enter(reader_, contentInfo_, TAG_SEQUENCE, CLASS_UNIVERSAL, &contentInfoEnd_) ||
      !Append(reader_, TAG_OID, contentInfo, MAX_SMALL_ELEMENT) ||
      !Append(reader_, TAG_SEQUENCE, contentInfo, MAX_SMALL_ELEMENT))
    return nullptr;
  if (contentInfo_.indefinite || reader_.Position() < contentInfoEnd_) {
    Header next;
    if (!reader_.ReadHeader(next)) return nullptr;
    if (next.IsEndOfContents() && contentInfo_.indefinite) {
      contentInfo_.indefinite = false;
      contentInfoEnd_ = reader_.Position();
    } else if (next.Is(0, CLASS_CONTEXT)) {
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
  if (signedAndEnveloped_) der.insert(der.end(), {0x31, 0x00});
  return Decode(oid_, std::move(der));
}

bool EnvelopedEnvelopeReader::ReadContent(const berstream::ByteSink& sink) {
  if (hasContent_ && !reader_.ReadOctets(content_, sink)) return false;
  const bool contentInfoClosed = !contentInfo_.indefinite && reader_.Position() == contentInfoEnd_;
  if (!contentInfoClosed && !reader_.Close(contentInfo_, contentInfoEnd_)) return false;
  bool envelopedDataClosed = false;
  if (signedAndEnveloped_) {
    while (envelopedData_.indefinite || reader_.Position() < envelopedDataEnd_) {
      Header h;
      if (!reader_.ReadHeader(h)) return false;
      if (h.IsEndOfContents() && envelopedData_.indefinite) {
        envelopedDataClosed = true;
        break;
      }
      if (!reader_.ReadElement(h, tail_, MAX_ENVELOPE_FRAME)) return false;
    }
  }
  return (envelopedDataClosed || reader_.Close(envelopedData_, envelopedDataEnd_)) &&
         reader_.Close(explicit_, explicitEnd_) && reader_.Close(outer_, outerEnd_);
}

PKCS7* EnvelopedEnvelopeReader::Frame() const {
  if (head_.empty()) return nullptr;
  std::vector<unsigned char> der = head_;
  der.insert(der.end(), tail_.begin(), tail_.end());
  return Decode(oid_, std::move(der));
}

bool IsStreamableEnvelopedFile(const char* path) {
  int64_t size = 0;
  BIO* in = path ? OpenEnvelopeFile(path, &size, nullptr) : nullptr;
  if (!in) return false;
  EnvelopedEnvelopeReader reader(in, size);
  PKCS7* head = reader.ReadHead();
  BIO_free(in);
  PKCS7_free(head);
  return head != nullptr;
}
