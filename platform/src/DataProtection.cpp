/*
 * Encrypts and decrypts data with AES-256-GCM under a key derived from the machine identity, so a
 * blob opens only where MachineId gives the same value. ProtectData and UnprotectData each derive
 * the key afresh with DeriveKey and wipe it afterwards. The "VDP1" magic is fed to GCM as
 * additional data, so any change to it makes the tag check fail.
 */
#include "platform/DataProtection.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "platform/MachineIdentity.h"

namespace platform {
namespace {

// Marks the format; a blob without it is refused before any decryption.
constexpr unsigned char MAGIC[4] = {'V', 'D', 'P', '1'};
constexpr size_t NONCE_LEN = 12;
constexpr size_t TAG_LEN = 16;

// HKDF-SHA256 over the machine id with a fixed salt and info. An empty id or any failing step
// gives false, so nothing is protected or opened without an id.
bool DeriveKey(unsigned char key[32]) {
  std::string id = MachineId();
  if (id.empty()) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  static const char salt[] = "lumadex-local-machine";
  static const char info[] = "data-protection-v1";
  size_t len = 32;
  // sizeof salt - 1 leaves out the terminating NUL of each string literal.
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt), sizeof salt - 1) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(id.data()),
                                       static_cast<int>(id.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info), sizeof info - 1) > 0 &&
            EVP_PKEY_derive(ctx, key, &len) > 0 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

// Layout: "VDP1", 12-byte nonce, ciphertext, 16-byte tag; the magic is authenticated too.
std::vector<unsigned char> ProtectData(const std::vector<unsigned char>& plain) {
  unsigned char key[32];
  if (!DeriveKey(key)) return {};
  // For example, 10 plaintext bytes give 4 + 12 + 10 + 16 = 42 bytes. Even empty input gives 32,
  // so an empty result can only mean failure.
  std::vector<unsigned char> out(sizeof MAGIC + NONCE_LEN + plain.size() + TAG_LEN);
  memcpy(out.data(), MAGIC, sizeof MAGIC);
  unsigned char* nonce = out.data() + sizeof MAGIC;
  unsigned char* ct = nonce + NONCE_LEN;
  // Each call draws a fresh random nonce, so the same key is not used twice with one nonce under
  // GCM.
  bool ok = RAND_bytes(nonce, NONCE_LEN) == 1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  ok = ok && ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
       EVP_EncryptUpdate(ctx, nullptr, &len, MAGIC, sizeof MAGIC) == 1 &&
       EVP_EncryptUpdate(ctx, ct, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
       EVP_EncryptFinal_ex(ctx, ct + len, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, ct + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return {};
  return out;
}

std::optional<std::vector<unsigned char>> UnprotectData(const std::vector<unsigned char>& blob) {
  // Anything shorter than 32 bytes cannot hold the magic, nonce and tag, and is refused, as is a
  // wrong magic.
  if (blob.size() < sizeof MAGIC + NONCE_LEN + TAG_LEN || memcmp(blob.data(), MAGIC, sizeof MAGIC) != 0)
    return std::nullopt;
  unsigned char key[32];
  if (!DeriveKey(key)) return std::nullopt;
  const unsigned char* nonce = blob.data() + sizeof MAGIC;
  const unsigned char* ct = nonce + NONCE_LEN;
  size_t ctLen = blob.size() - sizeof MAGIC - NONCE_LEN - TAG_LEN;
  // One spare byte keeps the buffer non-empty when the ciphertext is empty; the resize below drops
  // it.
  std::vector<unsigned char> plain(ctLen + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, MAGIC, sizeof MAGIC) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, ct, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN,
                                const_cast<unsigned char*>(ct + ctLen)) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    // Output written before the tag check failed is wiped, so no unchecked plaintext leaves the
    // function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(ctLen);
  return plain;
}

}  // namespace platform
