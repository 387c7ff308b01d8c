// Certificates read out of a ZIP archive, entry by entry.
//
// A changed byte inside an entry breaks the entry's checksum, so the reading of the certificate
// behind it would mostly see untouched entries. An input that does not begin as a ZIP archive
// ("PK") is taken as entries instead, which the target packs into an archive itself: each is a
// byte (its low bit: deflated, else stored), the name's length in a byte and the name, the
// data's length in two bytes (big-endian) and the data; a last entry short of its length takes
// what is left.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "library/signature/ZipCertificates.h"

namespace {
// Each entry costs a decompression of up to 10 KiB; enough entries to reach every branch.
constexpr zip_int64_t ENTRIES_READ = 64;

// The archive of the entries the input describes; empty when libzip refuses to write it.
std::vector<uint8_t> PackedEntries(const uint8_t* data, size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = memory ? zip_open_from_source(memory, ZIP_TRUNCATE, &error) : nullptr;
  std::vector<uint8_t> packed;
  if (!archive) {
    zip_source_free(memory);
    zip_error_fini(&error);
    return packed;
  }
  zip_source_keep(memory);
  size_t at = 0;
  for (zip_int64_t added = 0; at + 2 <= size && added < ENTRIES_READ; ++added) {
    const bool deflated = data[at] & 1;
    const size_t nameLength = std::min<size_t>(data[at + 1], size - at - 2);
    const std::string name(reinterpret_cast<const char*>(data + at + 2), nameLength);
    at += 2 + nameLength;
    size_t dataLength = 0;
    if (at + 2 <= size) dataLength = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    at = std::min(at + 2, size);
    zip_source_t* entry = zip_source_buffer(archive, data + at, dataLength, 0);
    at += dataLength;
    const zip_int64_t index = entry ? zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_RAW) : -1;
    if (index < 0) {
      zip_source_free(entry);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) zip_discard(archive);
  else if (zip_source_open(memory) == 0) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(memory, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
      packed.resize(stat.size);
      if (zip_source_read(memory, packed.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) packed.clear();
    }
    zip_source_close(memory);
  }
  zip_source_free(memory);
  zip_error_fini(&error);
  return packed;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packed;
  if (size < 2 || data[0] != 'P' || data[1] != 'K') {
    packed = PackedEntries(data, size);
    if (packed.empty()) return 0;
    data = packed.data();
    size = packed.size();
  }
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
