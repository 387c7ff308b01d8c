/*
 * Computes the SHA-256 of a file's bytes through OpenSSL's EVP interface and returns it as
 * lower-case hex, along with the byte count. FileSha256 only opens and closes the file, and
 * DescriptorSha256 does the reading.
 */
#include "updater/FileDigest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace updatra {

bool FileSha256(const std::string& path, std::string* hexDigest, uint64_t* size, platform::OutsideLinks links) {
  const int fd = platform::OpenOutsideFile(path.c_str(), links);
  if (fd < 0) return false;
  const bool read = DescriptorSha256(fd, hexDigest, size);
  close(fd);
  return read;
}

bool DescriptorSha256(int fd, std::string* hexDigest, uint64_t* size) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  unsigned char buf[65536];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error returns false and leaves hexDigest and size unchanged.
    if (n < 0) return false;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return false;
    total += static_cast<uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &mdLength) != 1) return false;
  static const char* HEX = "0123456789abcdef";
  hexDigest->clear();
  for (unsigned int i = 0; i < mdLength; ++i) {
    // High nibble first: a byte 0xAB becomes "ab", so the 32-byte digest gives 64 characters.
    hexDigest->push_back(HEX[md[i] >> 4]);
    hexDigest->push_back(HEX[md[i] & 15]);
  }
  if (size) *size = total;
  return true;
}

}  // namespace updatra
