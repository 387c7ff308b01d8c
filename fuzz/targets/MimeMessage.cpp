// The two-part MIME reader (m7m files and S/MIME multipart/signed messages) and the decoder of
// a part's transfer encoding.
#include <openssl/bio.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "library/signature/MimeEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  unsigned char *part1 = nullptr, *part2 = nullptr;
  int64_t part1Len = -1, part2Len = -1;
  if (ParseMime(in, &part2, &part2Len, &part1, &part1Len) == 1) {
    if (!part1 || !part2 || part1Len < 0 || part2Len < 0 || static_cast<uint64_t>(part2Len) > size)
      fuzzsupport::Fail("parts out of bounds");
    // Decoding never makes a part longer.
    int64_t again = part2Len;
    if (DecodeMimePart(part2, &again) > part2Len || again > part2Len) fuzzsupport::Fail("decoded part grew");
  } else if (part1 || part2) {
    fuzzsupport::Fail("outputs written for a refused message");
  }
  delete[] part1;
  delete[] part2;
  BIO_free(in);

  std::vector<unsigned char> whole(data, data + size);
  int64_t length = static_cast<int64_t>(size);
  if (DecodeMimePart(whole.data(), &length) != length || length < 0 || static_cast<size_t>(length) > size)
    fuzzsupport::Fail("decoded input grew");
  return 0;
}
