#include "library/signature/StreamedEnvelopedData.h"

#include <openssl/asn1.h>

#include <cstring>
#include <vector>

#include "library/signature/Base64Stream.h"

namespace {

using namespace berstream;

constexpr int64_t MAX_SMALL_ELEMENT = 4096;
// Recipient entries: a few hundred bytes each.
constexpr int64_t MAX_RECIPIENTS = 16LL << 20;

const unsigned char OID_ENVELOPED_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03};
const unsigned char VERSION_0[] = {0x02, 0x01, 0x00};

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
  std::vector<unsigned char> oid, version, recipients, contentInfo;
  if (!Enter(reader_, outer_, TAG_SEQUENCE, CLASS_UNIVERSAL, &outerEnd_) ||
      !reader_.ReadTagged(TAG_OID, oid, MAX_SMALL_ELEMENT) || oid.size() != sizeof OID_ENVELOPED_DATA ||
      memcmp(oid.data(), OID_ENVELOPED_DATA, oid.size()) != 0 ||
      !Enter(reader_, explicit_, 0, CLASS_CONTEXT, &explicitEnd_) ||
      !Enter(reader_, envelopedData_, TAG_SEQUENCE, CLASS_UNIVERSAL, &envelopedDataEnd_) ||
      !reader_.ReadTagged(TAG_INTEGER, version, MAX_SMALL_ELEMENT) || version.size() != sizeof VERSION_0 ||
      memcmp(version.data(), VERSION_0, sizeof VERSION_0) != 0 ||
      !reader_.ReadTagged(TAG_SET, recipients, MAX_RECIPIENTS) ||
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

  // The envelope without its content, as DER that d2i_PKCS7 reads.
  WrapIn(contentInfo, TAG_SEQUENCE, V_ASN1_UNIVERSAL);
  std::vector<unsigned char> der = version;
  der.insert(der.end(), recipients.begin(), recipients.end());
  der.insert(der.end(), contentInfo.begin(), contentInfo.end());
  WrapIn(der, TAG_SEQUENCE, V_ASN1_UNIVERSAL);
  WrapIn(der, 0, V_ASN1_CONTEXT_SPECIFIC);
  der.insert(der.begin(), oid.begin(), oid.end());
  WrapIn(der, TAG_SEQUENCE, V_ASN1_UNIVERSAL);
  const unsigned char* p = der.data();
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

bool EnvelopedEnvelopeReader::ReadContent(const berstream::ByteSink& sink) {
  if (hasContent_ && !reader_.ReadOctets(content_, sink)) return false;
  const bool contentInfoClosed = !contentInfo_.indefinite && reader_.Position() == contentInfoEnd_;
  return (contentInfoClosed || reader_.Close(contentInfo_, contentInfoEnd_)) &&
         reader_.Close(envelopedData_, envelopedDataEnd_) && reader_.Close(explicit_, explicitEnd_) &&
         reader_.Close(outer_, outerEnd_);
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
