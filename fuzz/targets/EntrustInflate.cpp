// Inflation of a compressed Entrust archive's decrypted content, in blocks as decryption hands
// them over. The first byte chooses the block size, so block boundaries fall anywhere.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "library/signature/EntrustFile.h"

using fuzzsupport::INFLATED_BOUND;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t block = 1 + data[0] % 64 * 17;
  ++data;
  --size;
  EntrustInflateState* state = nullptr;
  std::vector<unsigned char> out;
  int64_t total = 0;
  int call = 0;
  for (size_t at = 0; at < size || call == 0; at += block, ++call) {
    const size_t n = at < size ? std::min(block, size - at) : 0;
    if (InflateBuffer(&state, call, data + at, static_cast<int64_t>(n), &out, &total, INFLATED_BOUND) != 0) {
      if (state) fuzzsupport::Fail("state kept after an error");
      break;
    }
    if (total != static_cast<int64_t>(out.size()) || total > INFLATED_BOUND) fuzzsupport::Fail("inflated count wrong");
  }
  InflateBufferEnd(&state);
  return 0;
}
