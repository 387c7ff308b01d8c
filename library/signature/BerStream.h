// A reader of BER elements from a stream, header by header: definite and indefinite lengths,
// primitive and constructed OCTET STRINGs, 64-bit lengths. Envelopes of any size are read with
// it without ever holding their content; only the elements a caller asks for whole are kept,
// each within a bound the caller gives.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace berstream {

constexpr int CLASS_UNIVERSAL = 0x00;
constexpr int CLASS_CONTEXT = 0x80;

constexpr int TAG_INTEGER = 2;
constexpr int TAG_OCTET_STRING = 4;
constexpr int TAG_OID = 6;
constexpr int TAG_SEQUENCE = 16;
constexpr int TAG_SET = 17;

// The content types of the envelopes read with it, as whole OID elements.
inline constexpr unsigned char OID_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
inline constexpr unsigned char OID_SIGNED_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
inline constexpr unsigned char OID_ENVELOPED_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                       0xf7, 0x0d, 0x01, 0x07, 0x03};
inline constexpr unsigned char OID_SIGNED_AND_ENVELOPED_DATA[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                                  0xf7, 0x0d, 0x01, 0x07, 0x04};
inline constexpr unsigned char OID_TIME_STAMPED_DATA[] = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                          0x0d, 0x01, 0x09, 0x10, 0x01, 0x1f};

struct Header {
  int tag = 0;             // low tag numbers only: an envelope has no others
  int tagClass = CLASS_UNIVERSAL;
  bool constructed = false;
  bool indefinite = false;
  int64_t length = 0;      // of the contents, when definite
  unsigned char bytes[12] = {};
  int size = 0;            // of the header as read

  bool Is(int number, int xclass = CLASS_UNIVERSAL) const { return tag == number && tagClass == xclass; }
  bool IsEndOfContents() const { return tag == 0 && tagClass == CLASS_UNIVERSAL && !constructed && length == 0; }
};

using ByteSink = std::function<bool(const unsigned char* bytes, size_t length)>;

class Reader {
 public:
  // size: how many bytes in stays good for; a length that reaches beyond it is damage.
  Reader(BIO* in, int64_t size);

  // The next header. false at the end of the stream, on damage, or on a length past the end.
  bool ReadHeader(Header& h);
  // The element whose header was just read, header included, appended to out; false when it is
  // damaged or longer than maxSize.
  bool ReadElement(const Header& h, std::vector<unsigned char>& out, int64_t maxSize);
  // The contents of the OCTET STRING whose header was just read (its own tag may be an implicit
  // one), handed to sink piece by piece.
  bool ReadOctets(const Header& h, const ByteSink& sink);
  // Skips the contents of the element whose header was just read.
  bool Skip(const Header& h);
  // After the contents of an indefinite element: its end-of-contents octets.
  bool ReadEndOfContents();
  // The next element whole, into out (cleared first), when it has that universal tag and at
  // most maxSize bytes.
  bool ReadTagged(int tag, std::vector<unsigned char>& out, int64_t maxSize);
  // Enters the next element, which must be constructed with that tag and class; *end from EndOf.
  bool Enter(Header& h, int tag, int xclass, int64_t* end);
  // The elements left in the element entered with h (end from EndOf), each appended whole to
  // out within maxSize, and its end.
  bool ReadRest(const Header& h, int64_t end, std::vector<unsigned char>& out, int64_t maxSize);

  // Where the contents of the element whose header was just read end; -1 when indefinite.
  int64_t EndOf(const Header& h) const { return h.indefinite ? -1 : position_ + h.length; }
  // The end of an element entered with h (end from EndOf): its end-of-contents octets, or the
  // position reached exactly.
  bool Close(const Header& h, int64_t end) { return h.indefinite ? ReadEndOfContents() : position_ == end; }

  int64_t Position() const { return position_; }

 private:
  bool Fill();
  bool Take(unsigned char* out, int64_t count);
  bool Pass(int64_t count, const ByteSink* sink);
  bool ReadOctetsAt(const Header& h, const ByteSink& sink, int depth);
  bool ReadElementAt(const Header& h, std::vector<unsigned char>& out, int64_t maxSize, int depth);

  BIO* in_;
  int64_t size_;
  int64_t position_ = 0;
  std::vector<unsigned char> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Room for any header EncodeHeader writes.
constexpr int MAX_HEADER_SIZE = 10;
// The DER header of an element of that (low) tag and class with a definite 64-bit length, into
// out; its size. OpenSSL's own encoder takes int lengths, which content beyond 2 GiB overflows.
int EncodeHeader(unsigned char* out, bool constructed, int64_t length, int tag, int xclass);

// out with a definite header of a constructed element of that tag put in front of it.
void WrapIn(std::vector<unsigned char>& out, int tag, int xclass);

// fields (the DER of a structure's elements) made the ContentInfo of that type (an OID element):
// SEQUENCE { type, [0] { SEQUENCE { fields } } }.
void WrapInContentInfo(std::vector<unsigned char>& fields, const unsigned char* type, size_t typeSize);

// Whether bytes are exactly those of expected.
template <size_t N>
bool Equals(const std::vector<unsigned char>& bytes, const unsigned char (&expected)[N]) {
  return bytes.size() == N && memcmp(bytes.data(), expected, N) == 0;
}

}  // namespace berstream
