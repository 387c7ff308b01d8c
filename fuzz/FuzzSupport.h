// What the fuzz targets share: the fixed material that seeds/make-seeds.sh writes beside the
// seeds (keys, certificates, requests), and a private scratch folder for parsers that read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fuzzsupport {

// Stops the run as a crash: an invariant of a target was broken by the input.
[[noreturn]] void Fail(const char* what);

// The folder of the fixed material: $LUMADEX_FUZZ_DATA, else the build's own.
std::string DataFolder();
// The bytes of a file of the fixed material; the run stops with a message when it is missing,
// since every input would then be rejected for the wrong reason.
std::string DataFile(const std::string& name);
X509* DataCertificate(const std::string& name);   // PEM; the caller's
EVP_PKEY* DataKey(const std::string& name);       // PEM; the caller's
// A DER object of the fixed material, the caller's.
template <typename T>
T* DataDer(const std::string& name, T* (*decode)(T**, const unsigned char**, long)) {
  const std::string der = DataFile(name);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  T* object = decode(nullptr, &p, static_cast<long>(der.size()));
  if (!object) Fail("fixed DER object unreadable");
  return object;
}

// The bound on inflated Entrust content: the archive's own would let one input take a gigabyte;
// a smaller one exercises the same check and keeps every input fast.
inline constexpr int64_t INFLATED_BOUND = int64_t(1) << 24;

// A folder of this process's own, removed at exit; the registry and the user's data folders are
// moved into it so that nothing a target does reaches the real user's.
const std::string& ScratchFolder();
// Writes size bytes to name in the scratch folder and returns the file's path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);

}  // namespace fuzzsupport
