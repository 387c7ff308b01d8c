// Type detection and loading of a signed, enveloped or time-stamped input held in memory: DER,
// PEM, base64 on one line or many, two-part MIME, time-stamped data and Entrust archives, and the
// certificate reader beside it.
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "library/signature/InputLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input means "a file path" to the loader; a fuzzer must not choose paths.
  if (size == 0) return 0;
  unsigned char* content = nullptr;
  int64_t contentLength = -1;
  PKCS7* envelope = nullptr;
  // Odd sizes ask for the content offset instead of the encoding, so both outputs are reached.
  int encoding = size % 2 ? CONTENT_OFFSET_REQUEST : 0;
  const bool askedOffset = encoding == CONTENT_OFFSET_REQUEST;
  int kind = -1, detached = -1;
  int rc = LoadPkcs7Input(data, static_cast<int64_t>(size), &content, &contentLength, &envelope, &encoding, &kind,
                          &detached);
  if (rc == 0) {
    if (!envelope || kind < INPUT_KIND_SIGNED || kind > INPUT_KIND_TIMESTAMP) fuzzsupport::Fail("loaded without kind");
    if (contentLength < 0) fuzzsupport::Fail("negative content length");
    if (askedOffset && (encoding < 0 || encoding > contentLength)) fuzzsupport::Fail("content offset outside data");
    if (content && contentLength > 0) {
      // Every byte handed out must be readable (the sanitizer checks the ends).
      volatile unsigned char sink = content[0] ^ content[contentLength - 1];
      (void)sink;
    }
  } else if (envelope || content) {
    fuzzsupport::Fail("outputs left after a failure");
  }
  delete[] content;
  PKCS7_free(envelope);

  X509_free(LoadCertificate(data, static_cast<int64_t>(size)));
  ERR_clear_error();
  return 0;
}
