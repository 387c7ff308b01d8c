#include "updater/FileDigest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace updatra {

bool FileSha256(const std::string& path, std::string* hexDigest, uint64_t* size) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  unsigned char buf[65536];
  uint64_t total = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) return false;
    total += n;
  }
  if (ferror(f.get())) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &mdLength) != 1) return false;
  static const char* HEX = "0123456789abcdef";
  hexDigest->clear();
  for (unsigned int i = 0; i < mdLength; ++i) {
    hexDigest->push_back(HEX[md[i] >> 4]);
    hexDigest->push_back(HEX[md[i] & 15]);
  }
  if (size) *size = total;
  return true;
}

}  // namespace updatra
