/*
 * Reads BER from a BIO through one buffer, keeping a running position that each header's length is
 * checked against, so an element cannot claim more than the stream's stated size. ReadHeader keeps
 * the raw header bytes, which lets ReadElement copy an element as encoded, Skip drop it, and
 * ReadOctets stream an OCTET STRING's pieces to a sink. Enter, ReadRest and Close walk a
 * constructed element by the end EndOf gives. EncodeHeader, WrapIn and WrapInContentInfo build
 * definite DER headers with 64-bit lengths.
 */
#include "library/signature/BerStream.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace berstream {
namespace {

// 256 KiB, well inside the int count BIO_read takes.
constexpr size_t BUFFER_SIZE = 1 << 18;
// Constructed strings and indefinite elements nest this deep at most: real envelopes nest a
// level or two, and a crafted one must not run the stack out.
constexpr int MAX_DEPTH = 16;

}  // namespace

Reader::Reader(BIO* in, int64_t size) : in_(in), size_(size), buffer_(BUFFER_SIZE) {}

// Refills only once every buffered byte is used, so bytes never move inside the buffer. End of
// stream and a read error both give false.
bool Reader::Fill() {
  if (start_ < end_) return true;
  const int got = BIO_read(in_, buffer_.data(), static_cast<int>(buffer_.size()));
  if (got <= 0) return false;
  start_ = 0;
  end_ = static_cast<size_t>(got);
  return true;
}

// Moves count bytes in chunks no larger than what is buffered, each handed to sink when one is
// given (null discards, as Skip does). A sink answering false stops it. position_ grows by each
// chunk, so it counts bytes consumed, not bytes read into the buffer.
bool Reader::Pass(int64_t count, const ByteSink* sink) {
  while (count > 0) {
    if (!Fill()) return false;
    const size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(end_ - start_)));
    if (sink && !(*sink)(buffer_.data() + start_, n)) return false;
    start_ += n;
    position_ += static_cast<int64_t>(n);
    count -= static_cast<int64_t>(n);
  }
  return true;
}

bool Reader::Take(unsigned char* out, int64_t count) {
  // out is captured by reference and advanced, so chunks on both sides of a refill land one after
  // another.
  ByteSink copy = [&out](const unsigned char* bytes, size_t n) {
    memcpy(out, bytes, n);
    out += n;
    return true;
  };
  return Pass(count, &copy);
}

bool Reader::ReadHeader(Header& h) {
  h = Header{};
  unsigned char first = 0;
  if (!Take(&first, 1)) return false;
  h.bytes[h.size++] = first;
  h.tagClass = first & 0xc0;
  h.constructed = (first & 0x20) != 0;
  h.tag = first & 0x1f;
  if (h.tag == 0x1f) return false;
  unsigned char lengthByte = 0;
  if (!Take(&lengthByte, 1)) return false;
  h.bytes[h.size++] = lengthByte;
  if (lengthByte == 0x80) {
    // Only constructed elements can be of indefinite length.
    if (!h.constructed) return false;
    h.indefinite = true;
    return true;
  }
  if (lengthByte < 0x80) {
    h.length = lengthByte;
  } else {
    const int octets = lengthByte & 0x7f;
    // Long form: the low seven bits count the length octets, e.g. 0x82 0x01 0x00 gives 256; more
    // than 8 cannot fit in 64 bits.
    if (octets > 8) return false;
    uint64_t length = 0;
    for (int i = 0; i < octets; ++i) {
      unsigned char b = 0;
      if (!Take(&b, 1)) return false;
      h.bytes[h.size++] = b;
      // A value already at 2^55 or more would pass int64_t once shifted by 8.
      if (length >> 55) return false;
      length = length << 8 | b;
    }
    if (length > static_cast<uint64_t>(INT64_MAX)) return false;
    h.length = static_cast<int64_t>(length);
  }
  // Over-long: the element would end past the end of the input.
  return h.length <= size_ - position_;
}

bool Reader::ReadEndOfContents() {
  Header end;
  return ReadHeader(end) && end.IsEndOfContents();
}

bool Reader::ReadTagged(int tag, std::vector<unsigned char>& out, int64_t maxSize) {
  Header h;
  out.clear();
  return ReadHeader(h) && h.Is(tag) && ReadElement(h, out, maxSize);
}

bool Reader::Enter(Header& h, int tag, int xclass, int64_t* end) {
  if (!ReadHeader(h) || !h.Is(tag, xclass) || !h.constructed) return false;
  *end = EndOf(h);
  return true;
}

// A definite element is read until position_ reaches end, an indefinite one until its
// end-of-contents header, consumed here, so Close is not called then. Close catches a child that
// ran past end.
bool Reader::ReadRest(const Header& h, int64_t end, std::vector<unsigned char>& out, int64_t maxSize) {
  while (h.indefinite || position_ < end) {
    Header child;
    if (!ReadHeader(child)) return false;
    if (child.IsEndOfContents() && h.indefinite) return true;
    if (!ReadElement(child, out, maxSize)) return false;
  }
  return Close(h, end);
}

bool Reader::Skip(const Header& h) {
  if (!h.indefinite) return Pass(h.length, nullptr);
  // A definite child, constructed or not, is passed by its length; only nested indefinite elements
  // change depth, and the end-of-contents at depth 0 closes h itself.
  for (int depth = 0;;) {
    Header child;
    if (!ReadHeader(child)) return false;
    if (child.IsEndOfContents()) {
      if (depth == 0) return true;
      --depth;
    } else if (child.indefinite) {
      if (++depth > MAX_DEPTH) return false;
    } else if (!Pass(child.length, nullptr)) {
      return false;
    }
  }
}

bool Reader::ReadElement(const Header& h, std::vector<unsigned char>& out, int64_t maxSize) {
  return ReadElementAt(h, out, maxSize, 0);
}

bool Reader::ReadElementAt(const Header& h, std::vector<unsigned char>& out, int64_t maxSize, int depth) {
  if (depth > MAX_DEPTH) return false;
  // room is what maxSize still allows. E.g. maxSize 100, out holding 90, a 2-byte header, length
  // 9: 9 > 100 - 90 - 2 = 8, so nothing is appended. Indefinite contents are checked child by
  // child.
  const int64_t room = maxSize - static_cast<int64_t>(out.size());
  if (h.size > room || (!h.indefinite && h.length > room - h.size)) return false;
  out.insert(out.end(), h.bytes, h.bytes + h.size);
  if (!h.indefinite) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(h.length));
    return Take(out.data() + at, h.length);
  }
  // Each child, its end-of-contents octets included, is copied with its header, so out holds the
  // element as encoded.
  for (;;) {
    Header child;
    if (!ReadHeader(child)) return false;
    if (!ReadElementAt(child, out, maxSize, depth + 1)) return false;
    if (child.IsEndOfContents()) return true;
  }
}

bool Reader::ReadOctets(const Header& h, const ByteSink& sink) { return ReadOctetsAt(h, sink, 0); }

bool Reader::ReadOctetsAt(const Header& h, const ByteSink& sink, int depth) {
  // The string itself may be tagged otherwise (implicitly); its pieces are OCTET STRINGs.
  if (depth > MAX_DEPTH || (depth > 0 && !h.Is(4))) return false;
  if (!h.constructed) return Pass(h.length, &sink);
  const int64_t end = position_ + h.length;
  for (;;) {
    // A definite string must use its contents up exactly; an end-of-contents piece inside it
    // fails, and so does a piece whose length passes end, before it is read.
    if (!h.indefinite && position_ >= end) return position_ == end;
    Header child;
    if (!ReadHeader(child)) return false;
    if (child.IsEndOfContents()) return h.indefinite;
    if (!h.indefinite && child.length > end - position_) return false;
    if (!ReadOctetsAt(child, sink, depth + 1)) return false;
  }
}

int EncodeHeader(unsigned char* out, bool constructed, int64_t length, int tag, int xclass) {
  int size = 0;
  out[size++] = static_cast<unsigned char>(xclass | (constructed ? 0x20 : 0) | (tag & 0x1f));
  if (length < 0x80) {
    out[size++] = static_cast<unsigned char>(length);
    return size;
  }
  int octets = 0;
  // octets counts the significant bytes: 300 needs 2, giving 0x82 0x01 0x2c. At most 8, so a
  // header is at most 10 bytes.
  for (uint64_t rest = static_cast<uint64_t>(length); rest; rest >>= 8) ++octets;
  out[size++] = static_cast<unsigned char>(0x80 | octets);
  for (int i = octets - 1; i >= 0; --i) out[size++] = static_cast<unsigned char>(static_cast<uint64_t>(length) >> (8 * i));
  return size;
}

void WrapIn(std::vector<unsigned char>& out, int tag, int xclass) {
  unsigned char header[MAX_HEADER_SIZE];
  const int size = EncodeHeader(header, true, static_cast<int64_t>(out.size()), tag, xclass);
  out.insert(out.begin(), header, header + size);
}

void WrapInContentInfo(std::vector<unsigned char>& fields, const unsigned char* type, size_t typeSize) {
  // Built from the inside out: the fields get their SEQUENCE, that becomes [0] constructed, the
  // type goes before it, and the outer SEQUENCE covers it all, so each length counts what is
  // already there.
  WrapIn(fields, TAG_SEQUENCE, CLASS_UNIVERSAL);
  WrapIn(fields, 0, CLASS_CONTEXT);
  fields.insert(fields.begin(), type, type + typeSize);
  WrapIn(fields, TAG_SEQUENCE, CLASS_UNIVERSAL);
}

}  // namespace berstream
