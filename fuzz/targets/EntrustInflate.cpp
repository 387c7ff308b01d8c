// Inflation of a compressed Entrust archive's decrypted content, in blocks as decryption hands
// them over. The first byte chooses the block size, so block boundaries fall anywhere.
//
// A changed byte of a zlib stream mostly ends it at the next block or at its checksum, before
// the end of the stream and what comes after it are reached. When the second byte has its high
// bit set, the rest is content that the target compresses itself (level: the byte's low four
// bits), then changes at one place (bit 5) or follows with a few bytes (bit 4): a whole stream,
// valid or changed at one place, is what comes apart; bit 6 sets the bound on the inflated size
// one byte below the content's. Otherwise the rest is the stream.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "library/signature/EntrustFile.h"

using fuzzsupport::INFLATED_BOUND;

namespace {

constexpr uint8_t COMPRESS = 0x80;
constexpr uint8_t BOUND_BELOW_CONTENT = 0x40;
constexpr uint8_t CHANGE_ONE_BYTE = 0x20;
constexpr uint8_t BYTES_AFTER_END = 0x10;

std::vector<unsigned char> Compressed(uint8_t how, const uint8_t* content, size_t size) {
  uLongf length = compressBound(static_cast<uLong>(size));
  std::vector<unsigned char> stream(length);
  if (compress2(stream.data(), &length, content, static_cast<uLong>(size), (how & 0x0f) % 10) != Z_OK) return {};
  stream.resize(length);
  // The byte to change and its new value come from the content, so they move with it.
  if ((how & CHANGE_ONE_BYTE) && size > 0 && !stream.empty()) stream[content[0] % stream.size()] ^= content[size - 1] | 1;
  if (how & BYTES_AFTER_END) stream.insert(stream.end(), content, content + std::min<size_t>(size, 3));
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t block = 1 + data[0] % 64 * 17;
  ++data;
  --size;
  std::vector<unsigned char> shaped;
  int64_t bound = INFLATED_BOUND;
  if (size > 0 && (data[0] & COMPRESS)) {
    if (data[0] & BOUND_BELOW_CONTENT) bound = std::max<int64_t>(static_cast<int64_t>(size) - 2, 0);
    shaped = Compressed(data[0], data + 1, size - 1);
    data = shaped.data();
    size = shaped.size();
  }
  EntrustInflateState* state = nullptr;
  std::vector<unsigned char> out;
  int64_t total = 0;
  int call = 0;
  for (size_t at = 0; at < size || call == 0; at += block, ++call) {
    const size_t n = at < size ? std::min(block, size - at) : 0;
    if (InflateBuffer(&state, call, data + at, static_cast<int64_t>(n), &out, &total, bound) != 0) {
      if (state) fuzzsupport::Fail("state kept after an error");
      break;
    }
    if (total != static_cast<int64_t>(out.size()) || total > bound) fuzzsupport::Fail("inflated count wrong");
  }
  InflateBufferEnd(&state);
  return 0;
}
