/*
 * Enciphers configuration lines with three-key triple DES in CBC mode, without padding, and writes
 * them as upper-case hex. It also deciphers such hex back. Every constant of the cipher is read
 * from a machine-wide registry key on each call. A constant falls back to its built-in default
 * when the value is missing or has the wrong type or size. ConfigCipher pads plaintext with zeros
 * to whole 8-byte blocks, Run builds the 24-byte key through BuildKey and runs OpenSSL, and the
 * caller's buffer receives the hex or the plaintext, cut to its size.
 */
#include "library/core/ConfigCipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/MachineIdentity.h"
#include "platform/Registry.h"

namespace {

// The cipher's constants are settings (HKLM ...\ConfigCipher) whose defaults are the values every
// existing enciphered file was written with; a site may replace them with its own.
const char* const CIPHER_KEY = "SOFTWARE\\Vantorel\\Lumadex\\ConfigCipher";
const unsigned char DEFAULT_IV[8] = {0x4C, 0x75, 0x6D, 0x61, 0x64, 0x65, 0x78, 0x31};
const unsigned char DEFAULT_KEY_TAIL[4] = {0x56, 0x74, 0x72, 0x4B};
const uint32_t DEFAULT_MACHINE_CONSTANT = 0x5A3C9E17;
const uint32_t DEFAULT_FALLBACK_SERIAL = 0x1F2E3D4C;
const unsigned char DEFAULT_DEPLOY_BYTE = 0xA7;

// A registry value replaces the default only when it is binary and exactly len bytes long; any
// other value, or none, yields a copy of def.
std::vector<unsigned char> BinarySetting(const char* name, const unsigned char* def, size_t len) {
  auto v = platform::RegGetValue(platform::Hive::LocalMachine, CIPHER_KEY, name);
  if (v && v->type == platform::RegType::Binary && v->data.size() == len) return v->data;
  return std::vector<unsigned char>(def, def + len);
}

// The DWORD is assembled little-endian from its four stored bytes; a value of another type or size
// leaves def.
uint32_t NumberSetting(const char* name, uint32_t def) {
  auto v = platform::RegGetValue(platform::Hive::LocalMachine, CIPHER_KEY, name);
  if (v && v->type == platform::RegType::Dword && v->data.size() == 4)
    return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<uint32_t>(v->data[3]) << 24;
  return def;
}

// Variant 0 ties the key to this machine: the volume serial (or FallbackSerial when it cannot be
// read) and MachineConstant, each as four little-endian bytes, are hashed with SHA-1 into 20
// bytes. Any other variant fills the 20 bytes with the low byte of DeployByte, so the key is the
// same on every machine. Both append the 4-byte KeyTail, giving the 24 bytes triple DES takes.
void BuildKey(int keyVariant, unsigned char key[24]) {
  unsigned char material[20];
  if (keyVariant == 0) {
    uint32_t serial = 0;
    if (!GetSystemVolumeSerial(&serial)) serial = NumberSetting("FallbackSerial", DEFAULT_FALLBACK_SERIAL);
    uint32_t constant = NumberSetting("MachineConstant", DEFAULT_MACHINE_CONSTANT);
    unsigned char block[8];
    for (int i = 0; i < 4; ++i) {
      block[i] = static_cast<unsigned char>(serial >> (8 * i));
      block[4 + i] = static_cast<unsigned char>(constant >> (8 * i));
    }
    SHA1(block, sizeof block, material);
  } else {
    memset(material, static_cast<int>(NumberSetting("DeployByte", DEFAULT_DEPLOY_BYTE) & 0xFF), sizeof material);
  }
  memcpy(key, material, 20);
  auto tail = BinarySetting("KeyTail", DEFAULT_KEY_TAIL, 4);
  memcpy(key + 20, tail.data(), 4);
}

// Padding is off, so len must be a whole number of 8-byte blocks and out receives exactly len
// bytes; the key is wiped before returning whether or not the cipher succeeded.
bool Run(bool encrypt, const unsigned char* in, int len, unsigned char* out, int keyVariant) {
  unsigned char key[24];
  BuildKey(keyVariant, key);
  auto iv = BinarySetting("IV", DEFAULT_IV, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, len) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int GetSystemVolumeSerial(uint32_t* serial) {
  auto s = platform::VolumeSerial();
  if (!s) return 0;
  *serial = *s;
  return 1;
}

int ConfigCipher(int decipher, const char* in, int inLen, char* out, int outSize, int keyVariant) {
  static const char* hex = "0123456789ABCDEF";
  // Nothing is written when there is no room or the length is negative, yet the answer is still 1.
  if (outSize <= 0 || inLen < 0) return 1;
  if (!decipher) {
    // Zero padding up to the next block: 13 bytes become 16, giving 32 hex digits; an empty input
    // has no blocks and yields an empty string.
    int padded = (inLen + 7) / 8 * 8;
    std::vector<unsigned char> plain(padded, 0), cipher(padded + 8);
    if (inLen > 0) memcpy(plain.data(), in, inLen);
    bool ok = Run(true, plain.data(), padded, cipher.data(), keyVariant);
    OPENSSL_cleanse(plain.data(), plain.size());
    std::string text;
    // When the cipher fails, out is left as an empty string.
    if (ok)
      for (int i = 0; i < padded; ++i) {
        text += hex[cipher[i] >> 4];
        text += hex[cipher[i] & 15];
      }
    // The hex text is cut to outSize-1 characters so that the terminating zero always fits.
    size_t n = std::min(text.size(), static_cast<size_t>(outSize - 1));
    memcpy(out, text.data(), n);
    out[n] = 0;
    return 1;
  }
  std::vector<unsigned char> cipher;
  // An odd count of digits or any non-hex character marks the input bad; letters of either case
  // are accepted.
  bool good = inLen % 2 == 0;
  for (int i = 0; good && i + 1 < inLen; i += 2) {
    int hi = HexDigit(in[i]), lo = HexDigit(in[i + 1]);
    if (hi < 0 || lo < 0) good = false;
    else cipher.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  // Whole DES blocks only; anything else cannot have come from the encipher side.
  if (!good || cipher.empty() || cipher.size() % 8 != 0) {
    memset(out, 'X', outSize);
    return 1;
  }
  // Deciphering 32 digits gives 16 bytes; the buffer has one spare block.
  std::vector<unsigned char> plain(cipher.size() + 8, 0);
  if (!Run(false, cipher.data(), static_cast<int>(cipher.size()), plain.data(), keyVariant)) {
    memset(out, 'X', outSize);
    return 1;
  }
  // out is zeroed first, so when outSize exceeds the plaintext the rest stays zero; otherwise only
  // the first outSize bytes are copied.
  memset(out, 0, outSize);
  memcpy(out, plain.data(), std::min(static_cast<size_t>(outSize), cipher.size()));
  OPENSSL_cleanse(plain.data(), plain.size());
  return 1;
}
