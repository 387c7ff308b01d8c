// Certificates read out of a ZIP archive, entry by entry.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <zip.h>

#include <cstdint>

#include "library/signature/ZipCertificates.h"

namespace {
// Each entry costs a decompression of up to 10 KiB; enough entries to reach every branch.
constexpr zip_int64_t ENTRIES_READ = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    zip_source_free(source);
    zip_error_fini(&error);
    return 0;
  }
  STACK_OF(X509)* certs = sk_X509_new_null();
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries && i < ENTRIES_READ; ++i)
    ReadCertificatesFromZip(archive, static_cast<zip_uint64_t>(i), certs);
  sk_X509_pop_free(certs, X509_free);
  zip_discard(archive);
  zip_error_fini(&error);
  ERR_clear_error();
  return 0;
}
