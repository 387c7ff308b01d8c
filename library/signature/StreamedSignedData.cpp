#include "library/signature/StreamedSignedData.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <sys/stat.h>

#include <cstring>

namespace {

using berstream::CLASS_CONTEXT;
using berstream::Header;

constexpr int TAG_INTEGER = 2;
constexpr int TAG_OID = 6;
constexpr int TAG_SEQUENCE = 16;
constexpr int TAG_SET = 17;
constexpr int TAG_OCTET_STRING = 4;
constexpr int64_t MAX_SMALL_ELEMENT = 256;

const unsigned char OID_SIGNED_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const unsigned char OID_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

int64_t EndOf(const berstream::Reader& reader, const Header& h) {
  return h.indefinite ? -1 : reader.Position() + h.length;
}

bool Within(const berstream::Reader& reader, int64_t end) { return end < 0 || reader.Position() < end; }

bool ReadSmall(berstream::Reader& reader, int tag, std::vector<unsigned char>& out, int64_t maxSize) {
  Header h;
  out.clear();
  return reader.ReadHeader(h) && h.Is(tag) && reader.ReadElement(h, out, maxSize);
}

bool Equals(const std::vector<unsigned char>& bytes, const unsigned char* expected, size_t size) {
  return bytes.size() == size && memcmp(bytes.data(), expected, size) == 0;
}

void PutHeader(std::vector<unsigned char>& out, int constructed, int64_t length, int tag, int xclass) {
  unsigned char header[16];
  unsigned char* p = header;
  ASN1_put_object(&p, constructed, static_cast<long>(length), tag, xclass);
  out.insert(out.end(), header, p);
}

std::vector<unsigned char> Wrap(int tag, int xclass, const std::vector<unsigned char>& contents) {
  std::vector<unsigned char> out;
  PutHeader(out, 1, static_cast<int64_t>(contents.size()), tag, xclass);
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

}  // namespace

SignedEnvelopeReader::SignedEnvelopeReader(BIO* in, int64_t size) : reader_(in, size) {}

SignedEnvelopeReader::~SignedEnvelopeReader() { sk_X509_ALGOR_pop_free(algorithms_, X509_ALGOR_free); }

bool SignedEnvelopeReader::ReadHead() {
  std::vector<unsigned char> oid;
  if (!reader_.ReadHeader(outer_) || !outer_.Is(TAG_SEQUENCE) || !outer_.constructed) return false;
  outerEnd_ = EndOf(reader_, outer_);
  if (!ReadSmall(reader_, TAG_OID, oid, MAX_SMALL_ELEMENT) || !Equals(oid, OID_SIGNED_DATA, sizeof OID_SIGNED_DATA))
    return false;
  if (!reader_.ReadHeader(explicit_) || !explicit_.Is(0, CLASS_CONTEXT) || !explicit_.constructed) return false;
  explicitEnd_ = EndOf(reader_, explicit_);
  if (!reader_.ReadHeader(signedData_) || !signedData_.Is(TAG_SEQUENCE) || !signedData_.constructed) return false;
  signedDataEnd_ = EndOf(reader_, signedData_);
  if (!ReadSmall(reader_, TAG_INTEGER, version_, MAX_SMALL_ELEMENT) ||
      !ReadSmall(reader_, TAG_SET, algorithmsDer_, MAX_ENVELOPE_FRAME))
    return false;
  const unsigned char* p = algorithmsDer_.data();
  X509_ALGORS* algorithms = nullptr;
  if (!d2i_X509_ALGORS(&algorithms, &p, static_cast<long>(algorithmsDer_.size()))) return false;
  algorithms_ = algorithms;

  if (!reader_.ReadHeader(contentInfo_) || !contentInfo_.Is(TAG_SEQUENCE) || !contentInfo_.constructed) return false;
  contentInfoEnd_ = EndOf(reader_, contentInfo_);
  if (!ReadSmall(reader_, TAG_OID, oid, MAX_SMALL_ELEMENT) || !Equals(oid, OID_DATA, sizeof OID_DATA)) return false;
  if (!Within(reader_, contentInfoEnd_)) return true;  // definite and ended: no content
  Header next;
  if (!reader_.ReadHeader(next)) return false;
  if (next.IsEndOfContents()) {
    contentInfo_.indefinite = false;  // closed already
    contentInfoEnd_ = reader_.Position();
    return true;
  }
  if (!next.Is(0, CLASS_CONTEXT) || !next.constructed) return false;
  contentExplicit_ = next;
  contentExplicitEnd_ = EndOf(reader_, next);
  if (!reader_.ReadHeader(octets_) || !octets_.Is(TAG_OCTET_STRING)) return false;
  hasContent_ = true;
  return true;
}

bool SignedEnvelopeReader::Close(const Header& h, int64_t end) {
  if (h.indefinite) return reader_.ReadEndOfContents();
  return reader_.Position() == end;
}

bool SignedEnvelopeReader::ReadContent(const berstream::ByteSink& sink) {
  if (!hasContent_) return true;
  return reader_.ReadOctets(octets_, sink) && Close(contentExplicit_, contentExplicitEnd_);
}

PKCS7* SignedEnvelopeReader::ReadTail() {
  // The content info ends here, unless it was closed while looking for content.
  if (hasContent_ || contentInfoEnd_ != reader_.Position() || contentInfo_.indefinite)
    if (!Close(contentInfo_, contentInfoEnd_)) return nullptr;

  std::vector<unsigned char> tail;  // certificates, CRLs and signers as they stand
  Header h;
  bool signers = false;
  while (!signers) {
    if (!reader_.ReadHeader(h)) return nullptr;
    const bool certificates = h.Is(0, CLASS_CONTEXT) || h.Is(1, CLASS_CONTEXT);
    signers = h.Is(TAG_SET);
    if ((!certificates && !signers) || !h.constructed) return nullptr;
    if (!reader_.ReadElement(h, tail, MAX_ENVELOPE_FRAME)) return nullptr;
  }
  if (!Close(signedData_, signedDataEnd_) || !Close(explicit_, explicitEnd_) || !Close(outer_, outerEnd_))
    return nullptr;

  std::vector<unsigned char> signedData = version_;
  signedData.insert(signedData.end(), algorithmsDer_.begin(), algorithmsDer_.end());
  const std::vector<unsigned char> dataType(OID_DATA, OID_DATA + sizeof OID_DATA);
  const std::vector<unsigned char> contentInfo = Wrap(TAG_SEQUENCE, V_ASN1_UNIVERSAL, dataType);
  signedData.insert(signedData.end(), contentInfo.begin(), contentInfo.end());
  signedData.insert(signedData.end(), tail.begin(), tail.end());
  std::vector<unsigned char> outer(OID_SIGNED_DATA, OID_SIGNED_DATA + sizeof OID_SIGNED_DATA);
  const std::vector<unsigned char> wrapped =
      Wrap(0, V_ASN1_CONTEXT_SPECIFIC, Wrap(TAG_SEQUENCE, V_ASN1_UNIVERSAL, signedData));
  outer.insert(outer.end(), wrapped.begin(), wrapped.end());
  const std::vector<unsigned char> der = Wrap(TAG_SEQUENCE, V_ASN1_UNIVERSAL, outer);
  const unsigned char* p = der.data();
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

bool IsStreamableSignedFile(const char* path, bool* detached) {
  struct stat st {};
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  BIO* in = BIO_new_file(path, "rb");
  if (!in) return false;
  SignedEnvelopeReader reader(in, static_cast<int64_t>(st.st_size));
  const bool streamable = reader.ReadHead();
  if (streamable && detached) *detached = !reader.HasContent();
  BIO_free(in);
  return streamable;
}
