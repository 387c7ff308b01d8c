// Time-stamped data (RFC 5544) in DER or base64, and what input loading takes out of it.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "library/signature/TimeStampedData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  TSDContentInfo* tsd = ParseTsdContentInfo(in);
  if (tsd) {
    PKCS7* token = nullptr;
    unsigned char* covered = nullptr;
    int64_t coveredLength = -1, offset = -1;
    if (TakeTimeStampedData(tsd, &token, &covered, &coveredLength, &offset)) {
      if (!token || offset < 0 || coveredLength < 0 || offset > coveredLength) fuzzsupport::Fail("taken parts inconsistent");
      // The token moved out of the structure: freeing both must not free it twice.
    }
    delete[] covered;
    PKCS7_free(token);
    TSDContentInfo_free(tsd);
  }
  BIO_free(in);
  ERR_clear_error();
  return 0;
}
