// Entrust archive files: frame lines, headers, base64 bodies, signed or encrypted content and
// the inflation of signed compressed content.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "library/signature/EntrustFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  PKCS7_free(ParseEntrustArchive(in, fuzzsupport::INFLATED_BOUND));
  BIO_free(in);
  ERR_clear_error();
  return 0;
}
