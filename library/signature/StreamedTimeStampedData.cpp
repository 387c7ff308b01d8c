/*
 * Reads time-stamped data from a stream in order. ReadHead keeps the version, data address and
 * metadata as DER and stops at the content's OCTET STRING header. ReadContent streams the content.
 * ReadTail then decodes the rest, with an empty content in place of the real one, to get the first
 * token and the covered prefix.
 */
#include "library/signature/StreamedTimeStampedData.h"

#include <openssl/asn1.h>

#include <memory>

#include "library/signature/Base64Stream.h"
#include "library/signature/StreamedSignedData.h"
#include "library/signature/TimeStampedData.h"

namespace {

using namespace berstream;

// Bound on the OID and the version, which are read whole into memory.
constexpr int64_t MAX_SMALL_ELEMENT = 4096;
// The universal tag number of IA5String, which dataUri uses.
constexpr int TAG_IA5_STRING = 22;

}  // namespace

TimeStampedDataReader::TimeStampedDataReader(BIO* in, int64_t size) : reader_(in, size) {}

bool TimeStampedDataReader::ReadHead() {
  if (!reader_.Enter(outer_, TAG_SEQUENCE, CLASS_UNIVERSAL, &outerEnd_) ||
      !reader_.ReadTagged(TAG_OID, oid_, MAX_SMALL_ELEMENT) ||
      !Equals(oid_, OID_TIME_STAMPED_DATA) ||
      !reader_.Enter(explicit_, 0, CLASS_CONTEXT, &explicitEnd_) ||
      !reader_.Enter(data_, TAG_SEQUENCE, CLASS_UNIVERSAL, &dataEnd_) ||
      !reader_.ReadTagged(TAG_INTEGER, head_, MAX_SMALL_ELEMENT))
    return false;
  // The data's address and metadata, each optional, then the content, which must be there.
  for (int expected : {TAG_IA5_STRING, TAG_SEQUENCE}) {
    // The optional elements come in this order. An OCTET STRING at either place means the rest are
    // absent and the content starts.
    Header h;
    if (!reader_.ReadHeader(h)) return false;
    if (h.Is(TAG_OCTET_STRING)) {
      content_ = h;
      return true;
    }
    if (!h.Is(expected) || !reader_.ReadElement(h, head_, MAX_ENVELOPE_FRAME)) return false;
  }
  return reader_.ReadHeader(content_) && content_.Is(TAG_OCTET_STRING);
}

bool TimeStampedDataReader::ReadContent(const berstream::ByteSink& sink) {
  return reader_.ReadOctets(content_, sink);
}

PKCS7* TimeStampedDataReader::ReadTail(std::vector<unsigned char>& prefix) {
  // The data as it stands, with an empty content in place of the one read.
  std::vector<unsigned char> der = head_;
  // 04 00 is an empty OCTET STRING, so the whole decodes without the content in memory and the
  // covered data ends at the content offset. For example, 40 bytes of hash-protected metadata give
  // a covered length of 40 and an offset of 40, so prefix gets those 40 bytes.
  der.insert(der.end(), {0x04, 0x00});
  if (!reader_.ReadRest(data_, dataEnd_, der, MAX_ENVELOPE_FRAME) || !reader_.Close(explicit_, explicitEnd_) ||
      !reader_.Close(outer_, outerEnd_))
    return nullptr;
  WrapInContentInfo(der, oid_.data(), oid_.size());
  const unsigned char* p = der.data();
  std::unique_ptr<TSDContentInfo, decltype(&TSDContentInfo_free)> tsd(
      d2i_TSDContentInfo(nullptr, &p, static_cast<long>(der.size())), TSDContentInfo_free);
  PKCS7* token = nullptr;
  unsigned char* covered = nullptr;
  int64_t coveredLen = 0, offset = 0;
  if (!tsd || !TakeTimeStampedData(tsd.get(), &token, &covered, &coveredLen, &offset)) return nullptr;
  prefix.assign(covered, covered + offset);
  delete[] covered;
  return token;
}

bool IsStreamableTimeStampedFile(const char* path) {
  int64_t size = 0;
  BIO* in = path ? OpenEnvelopeFile(path, &size, nullptr) : nullptr;
  if (!in) return false;
  TimeStampedDataReader reader(in, size);
  const bool found = reader.ReadHead();
  BIO_free(in);
  return found;
}
