#include "library/signature/BerStream.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

struct Stream {
  std::vector<unsigned char> bytes;
  BIO* bio;
  explicit Stream(const std::string& hex)
      : bytes(FromHex(hex)), bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))) {}
  ~Stream() { BIO_free(bio); }
};

// The contents of the OCTET STRING at the start, or "<refused>".
std::string Octets(const std::string& hex) {
  Stream in(hex);
  berstream::Reader reader(in.bio, static_cast<int64_t>(in.bytes.size()));
  berstream::Header h;
  std::string out;
  const bool read = reader.ReadHeader(h) && reader.ReadOctets(h, [&out](const unsigned char* b, size_t n) {
    out.append(reinterpret_cast<const char*>(b), n);
    return true;
  });
  return read ? out : "<refused>";
}

TEST(BerStream, OctetStringsInEveryShapeAndTheirDamage) {
  const struct {
    const char* hex;
    const char* octets;
  } cases[] = {
      {"04 03 61 62 63", "abc"},
      {"24 80 04 02 61 62 04 01 63 00 00", "abc"},                // indefinite, in pieces
      {"24 0a 04 01 61 24 80 04 01 62 00 00", "ab"},              // definite around indefinite
      {"04 82 00 02 61 62", "ab"},                                // long-form length
      {"04 05 61 62", "<refused>"},                               // longer than what follows
      {"24 80 04 01 61", "<refused>"},                            // cut before its end
      {"24 04 04 01 61 04 01 62", "<refused>"},                   // a piece past the string's end
      {"24 80 02 01 01 00 00", "<refused>"},                      // a piece that is no OCTET STRING
      {"04 89 01 00 00 00 00 00 00 00 00", "<refused>"},          // nine length octets
      {"04 80 00 00", "<refused>"},                               // indefinite yet primitive
  };
  for (const auto& c : cases) EXPECT_EQ(Octets(c.hex), c.octets) << c.hex;
}

TEST(BerStream, LengthsBeyondFourGibibytesAndWholeElements) {
  // A five-byte length: read as such, and refused only because the stream is shorter.
  Stream big("04 85 01 00 00 00 00 61");
  berstream::Reader claimed(big.bio, (int64_t{1} << 32) + 8);
  berstream::Header h;
  ASSERT_TRUE(claimed.ReadHeader(h));
  EXPECT_EQ(h.length, int64_t{1} << 32);
  EXPECT_FALSE(claimed.Skip(h));

  // Headers written with lengths on either side of the short form and of 32 bits read back.
  for (int64_t length : {int64_t{0x7f}, int64_t{0x80}, int64_t{0x7fffffff} + 1, (int64_t{1} << 32) + 5}) {
    unsigned char header[berstream::MAX_HEADER_SIZE];
    const int size = berstream::EncodeHeader(header, true, length, 16, berstream::CLASS_UNIVERSAL);
    BIO* bio = BIO_new_mem_buf(header, size);
    berstream::Reader reader(bio, size + length);
    ASSERT_TRUE(reader.ReadHeader(h)) << length;
    EXPECT_TRUE(h.Is(16) && h.constructed && h.length == length && h.size == size) << length;
    BIO_free(bio);
  }

  // An indefinite element comes back whole, end-of-contents included; a bound refuses it.
  const std::string hex = "30 80 02 01 05 30 80 05 00 00 00 00 00";
  for (int64_t bound : {64, 8}) {
    Stream in(hex);
    berstream::Reader reader(in.bio, static_cast<int64_t>(in.bytes.size()));
    std::vector<unsigned char> element;
    ASSERT_TRUE(reader.ReadHeader(h));
    EXPECT_EQ(reader.ReadElement(h, element, bound), bound == 64);
    if (bound == 64) {
      EXPECT_EQ(element, in.bytes);
    }
  }
}

}  // namespace
