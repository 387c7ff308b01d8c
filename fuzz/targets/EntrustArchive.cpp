// Entrust archive files: frame lines, headers, base64 bodies, signed or encrypted content and
// the inflation of signed compressed content.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdint>

#include "library/signature/EntrustFile.h"

namespace {
// The archive's own bound would let one input take a gigabyte; a smaller one exercises the same
// check and keeps every input fast.
constexpr int64_t INFLATED_BOUND = int64_t(1) << 24;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  PKCS7_free(ParseEntrustArchive(in, INFLATED_BOUND));
  BIO_free(in);
  ERR_clear_error();
  return 0;
}
