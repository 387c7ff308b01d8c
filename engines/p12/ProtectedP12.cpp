/*
 * Reads and writes PKCS#12 files that may start with a header line holding their password,
 * enciphered under a key rebuilt from the machine. RunCipher derives that key and the IV afresh on
 * each call, from the volume serial and the registry settings. Encipher and Decipher wrap it with
 * zero padding and hex. ReadP12File splits the header from the DER, deciphers the header through
 * ProtectPassword, and refuses structures whose MAC asks for too many iterations. WriteP12File
 * assembles the same layout and replaces the file atomically, and both report a SHA-256 of the
 * file's bytes.
 */
#include "engines/p12/ProtectedP12.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "engines/common/HexCodec.h"
#include "engines/p12/P12Codes.h"
#include "platform/AtomicFile.h"
#include "platform/MachineIdentity.h"
#include "platform/OutsideFile.h"
#include "platform/Registry.h"

namespace {

// Looked up in the local-machine hive on every cipher run, so a changed setting applies from the
// next call on.
const char* const SETTINGS_KEY = "SOFTWARE\\Vantorel\\Lumadex\\P12Protection";
// The one set of machine-key constants of the suite; changing a default would orphan every
// protected file already written.
const uint32_t DEFAULT_FALLBACK_SERIAL = 0x1F2E3D4C;
const uint32_t DEFAULT_MACHINE_CONSTANT = 0x5A3C9E17;
const unsigned char DEFAULT_IV[8] = {0x4C, 0x75, 0x6D, 0x61, 0x64, 0x65, 0x78, 0x31};
// The triple-DES block size in bytes, which is also the IV length and the unit of the zero
// padding.
constexpr int BLOCK = 8;

// Takes the value only when it is a DWORD of exactly 4 bytes, assembled low byte first: bytes 01
// 02 03 04 give 0x04030201. A missing value, another type or another size gives defaultValue.
uint32_t NumberSetting(const char* name, uint32_t defaultValue) {
  auto v = platform::RegGetValue(platform::Hive::LocalMachine, SETTINGS_KEY, name);
  if (v && v->type == platform::RegType::Dword && v->data.size() == 4)
    return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<uint32_t>(v->data[3]) << 24;
  return defaultValue;
}

// Only a binary value of exactly 8 bytes replaces the default IV. Anything else falls back to
// DEFAULT_IV.
void IvSetting(unsigned char iv[BLOCK]) {
  auto v = platform::RegGetValue(platform::Hive::LocalMachine, SETTINGS_KEY, "IV");
  if (v && v->type == platform::RegType::Binary && v->data.size() == BLOCK)
    memcpy(iv, v->data.data(), BLOCK);
  else
    memcpy(iv, DEFAULT_IV, BLOCK);
}

// Three DES keys: the SHA-1 of serial and constant (each low byte first), then four zero bytes.
void MachineKey(unsigned char key[24]) {
  std::optional<uint32_t> volume = platform::VolumeSerial();
  // The preset serial is used only when the volume serial cannot be read. A machine whose serial
  // becomes readable, or unreadable, therefore derives a different key.
  uint32_t serial = volume ? *volume : NumberSetting("FallbackSerial", DEFAULT_FALLBACK_SERIAL);
  uint32_t constant = NumberSetting("MachineConstant", DEFAULT_MACHINE_CONSTANT);
  unsigned char value[8];
  for (int i = 0; i < 4; ++i) {
    value[i] = static_cast<unsigned char>(serial >> (8 * i));
    value[4 + i] = static_cast<unsigned char>(constant >> (8 * i));
  }
  memset(key, 0, 24);
  SHA1(value, sizeof value, key);
  OPENSSL_cleanse(value, sizeof value);
}

// Padding is turned off, so length must be whole blocks or the final step fails. The n + last ==
// length check requires the output to be exactly as long as the input. The key is wiped after
// every call, and errors are cleared on failure so they do not linger in OpenSSL's queue.
bool RunCipher(bool encipher, const unsigned char* in, int length, unsigned char* out) {
  unsigned char key[24];
  unsigned char iv[BLOCK];
  MachineKey(key);
  IvSetting(iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv, encipher ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, length) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &last) == 1 && n + last == length;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) ERR_clear_error();
  return ok;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Always adds 1 to 8 zero bytes: a 6-character text pads to 8 bytes, and an 8-character text pads
// to 16. The hex then needs 2 * padded digits plus one more character, so "secret" needs outSize
// of at least 17. The INT32_MAX / 2 bound keeps both the doubled length and the int casts in
// range.
int Encipher(const char* text, char* out, int outSize) {
  size_t length = strlen(text);
  size_t padded = (length / BLOCK + 1) * BLOCK;
  if (padded > static_cast<size_t>(INT32_MAX / 2) || 2 * padded + 1 > static_cast<size_t>(outSize)) return 0;
  std::vector<unsigned char> plain(padded, 0), cipher(padded, 0);
  memcpy(plain.data(), text, length);
  bool ok = RunCipher(true, plain.data(), static_cast<int>(padded), cipher.data());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return 0;
  BinToHex(out, cipher.data(), static_cast<int>(padded));
  return 1;
}

// Digits are counted only up to the first non-hex character. 32 digits give 16 bytes, two blocks,
// which need outSize of at least 16. An odd count or a part block is refused before any decoding.
int Decipher(const char* hex, char* out, int outSize) {
  // Everything is sized from the digits before anything is copied, so no header can write past
  // the password field.
  size_t digits = 0;
  while (IsHexDigit(hex[digits])) ++digits;
  size_t bytes = digits / 2;
  if (digits == 0 || digits % 2 != 0 || bytes % BLOCK != 0 || bytes > static_cast<size_t>(outSize)) return 0;
  std::string text(hex, digits);
  std::vector<unsigned char> cipher(bytes), plain(bytes);
  HexToBin(text.data(), cipher.data());
  // The last deciphered byte must be zero, the padding Encipher always adds. Since the whole block
  // is copied, out is then terminated by that zero.
  bool ok = RunCipher(false, cipher.data(), static_cast<int>(bytes), plain.data()) && plain[bytes - 1] == 0;
  if (ok) memcpy(out, plain.data(), bytes);
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok ? 1 : 0;
}

}  // namespace

// Refuses a null text or output and a non-positive size before dispatching. decipher is treated as
// a flag, so any non-zero value deciphers.
int ProtectPassword(int decipher, const char* text, char* out, int outSize) {
  if (!text || !out || outSize <= 0) return 0;
  return decipher ? Decipher(text, out, outSize) : Encipher(text, out, outSize);
}

void LoadP12Providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading one provider by hand stops the default one from loading by itself.
    OSSL_PROVIDER_load(nullptr, "default");
    // Errors from a provider that fails to load are cleared, so they do not surface in a later
    // unrelated error check. The call_once makes this run at most once per process.
    OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
  });
}

// A file over P12_FILE_MAX is reported as not PKCS#12, and every other read failure as cannot
// open. The digest covers every byte read, header line included.
int ReadP12Bytes(const char* file, std::string* bytes, P12Digest* digest) {
  switch (platform::ReadOutsideFile(file, static_cast<int64_t>(P12_FILE_MAX), *bytes)) {
    case platform::ReadOutcome::DONE: break;
    case platform::ReadOutcome::TOO_LARGE: return P12_NOT_PKCS12;
    default: return P12_CANNOT_OPEN;
  }
  if (digest) SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest->data());
  return P12_OK;
}

// A null algorithm is refused. Any algorithm other than PBES2 is tried as PKCS#12 PBE parameters.
// When no iteration count can be found, as with PBES2 over another key function or parameters that
// do not parse, the answer is true. A count of 0 or less is refused; 2048 passes and 20000000
// fails.
bool PbeIterationsBounded(const X509_ALGOR* algorithm) {
  if (!algorithm) return false;
  const ASN1_INTEGER* iterations = nullptr;
  PBEPARAM* pbe = nullptr;
  PBE2PARAM* pbe2 = nullptr;
  PBKDF2PARAM* kdf = nullptr;
  if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
    pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    if (pbe2 && pbe2->keyfunc && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2)
      kdf = static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    if (kdf) iterations = kdf->iter;
  } else {
    pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    if (pbe) iterations = pbe->iter;
  }
  // ASN1_INTEGER_get answers -1 for a value beyond a long as well.
  const long count = iterations ? ASN1_INTEGER_get(iterations) : 0;
  const bool known = iterations != nullptr;
  PBKDF2PARAM_free(kdf);
  PBE2PARAM_free(pbe2);
  PBEPARAM_free(pbe);
  return !known || (count > 0 && count <= P12_MAX_ITERATIONS);
}

// Reports on every path, since *structure and *hadHeader are reset before anything can fail.
int ReadP12File(const char* file, PKCS12** structure, int* hadHeader, char* headerPassword, int passwordSize,
                P12Digest* digest) {
  *structure = nullptr;
  if (hadHeader) *hadHeader = 0;
  if (!file || !*file) return P12_NO_FILE;
  std::string content;
  int rc = ReadP12Bytes(file, &content, digest);
  if (rc != P12_OK) return rc;

  size_t body = 0;
  size_t tagLength = strlen(P12_HEADER_TAG);
  if (content.compare(0, tagLength, P12_HEADER_TAG) == 0) {
    size_t lineEnd = content.find('\n');
    // The header needs a '\n' within P12_HEADER_LINE_MAX characters, counting the '\n' itself;
    // otherwise the file is reported as a wrong password.
    if (lineEnd == std::string::npos || lineEnd + 1 > static_cast<size_t>(P12_HEADER_LINE_MAX)) return P12_WRONG_PASSWORD;
    // The substring keeps the '\r' of "\r\n". Decipher stops at it as the first non-hex character,
    // so the digits alone are read.
    std::string hex = content.substr(tagLength, lineEnd - tagLength);
    // A header with no buffer for its password is treated like one that does not decipher.
    if (!headerPassword || !ProtectPassword(1, hex.c_str(), headerPassword, passwordSize)) return P12_WRONG_PASSWORD;
    if (hadHeader) *hadHeader = 1;
    body = lineEnd + 1;
  }

  const auto* p = reinterpret_cast<const unsigned char*>(content.data() + body);
  long length = static_cast<long>(content.size() - body);
  *structure = d2i_PKCS12(nullptr, &p, length);
  if (*structure && PKCS12_mac_present(*structure)) {
    // Each try of a password runs the MAC's iterations: a crafted count would stall every try.
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, *structure);
    if (iterations && ASN1_INTEGER_get(iterations) > P12_MAX_ITERATIONS) {
      PKCS12_free(*structure);
      *structure = nullptr;
    }
  }
  if (!*structure) {
    ERR_clear_error();
    // A password already deciphered from the header is wiped when the body turns out not to be
    // usable.
    if (headerPassword) OPENSSL_cleanse(headerPassword, passwordSize);
    return P12_NOT_PKCS12;
  }
  return P12_OK;
}

// Writes the header as tag, hex and "\r\n", the form ReadP12File splits again at '\n'.
int WriteP12File(const char* file, const unsigned char* der, size_t derLength, const char* headerPassword,
                 P12Digest* digest) {
  if (!file || !*file) return P12_NO_FILE;
  std::string content;
  if (headerPassword) {
    char hex[2 * P12_PASSWORD_SIZE + 1];
    // The buffer holds 2 * P12_PASSWORD_SIZE + 1 characters, so Encipher refuses any password
    // whose padded length exceeds P12_PASSWORD_SIZE.
    if (!ProtectPassword(0, headerPassword, hex, sizeof hex)) return P12_HEADER_NOT_WRITTEN;
    content.append(P12_HEADER_TAG).append(hex).append("\r\n");
  }
  content.append(reinterpret_cast<const char*>(der), derLength);

  // Hashes exactly the bytes written, so it matches what ReadP12Bytes reports for the same file
  // later.
  if (digest) SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest->data());
  // The file holds a private key: the owner's alone, whatever stood at that name before.
  bool written = platform::WriteFileAtomically(file, content, platform::FileAccess::PRIVATE);
  // The buffer holds the DER and may hold the enciphered header, so it is wiped whether or not the
  // write succeeded.
  OPENSSL_cleanse(content.data(), content.size());
  if (!written) return P12_CANNOT_OPEN;
  return P12_OK;
}
