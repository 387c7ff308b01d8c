// Protected PKCS#12 files: a first line "[HEADER]<hex>\r\n" holding the file's password,
// enciphered with a key that only the machine that wrote it can rebuild, then the PKCS#12
// structure in DER. Shared by the engine and CreateProtectedP12; no dialogs here.
//
// The machine key is SHA-1 over the system volume serial (platform::VolumeSerial, or a preset
// when it cannot be read) and a constant; the preset, the constant and the IV are settings in
// HKLM "SOFTWARE\Vantorel\Lumadex\P12Protection" (FallbackSerial and MachineConstant as
// numbers, IV as 8 binary bytes), whose defaults every existing protected file was made with.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/sha.h>

#include <array>
#include <string>

constexpr const char* P12_HEADER_TAG = "[HEADER]";
// The header line as it is read: at most this many characters, its line end included.
constexpr int P12_HEADER_LINE_MAX = 1023;
// Larger files are not taken for PKCS#12 files.
constexpr size_t P12_FILE_MAX = 16u << 20;
// A file whose MAC asks for more iterations is not taken for a PKCS#12 file.
constexpr long P12_MAX_ITERATIONS = 10000000;

// decipher 0: out receives the upper-case hex of the text followed by 1 to 8 zero bytes (up to
// the next multiple of 8), enciphered with triple DES in CBC mode under the machine key.
// decipher 1: text is such hex (either case; it ends at the first non-hex character) and out
// receives the password. Returns 1 when done, 0 when the cipher cannot run or the result does
// not fit outSize; deciphering also refuses an odd number of digits, a length that is not whole
// blocks and a result without its zero padding.
int ProtectPassword(int decipher, const char* text, char* out, int outSize);

// Whether the password-based encryption of algorithm may be run: PKCS#12 PBE and PBES2 with
// PBKDF2 with at most P12_MAX_ITERATIONS iterations; any other algorithm is left to OpenSSL.
// Every key derivation costs what its count says, and a crafted count would stall for hours.
bool PbeIterationsBounded(const X509_ALGOR* algorithm);

// The default and legacy providers, so that files in the older forms (RC2, 3DES) still open.
void LoadP12Providers();

// What tells one version of a file from another: the SHA-256 of its bytes.
using P12Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The bytes of a regular file of at most P12_FILE_MAX bytes, opened without waiting (a FIFO or a
// device is no such file): 0, 11102 (cannot be read) or 11104 (larger). With digest, their digest.
int ReadP12Bytes(const char* file, std::string* bytes, P12Digest* digest = nullptr);

// Reads a PKCS#12 file, protected or not. With a header line, hadHeader is set and
// headerPassword (passwordSize bytes) receives the deciphered password; digest receives the
// digest of the bytes read. 0, 11101 (no file name), 11102, 11103 (the header does not
// decipher) or 11104 (no PKCS#12 structure, or one whose MAC iteration count is beyond
// P12_MAX_ITERATIONS).
int ReadP12File(const char* file, PKCS12** structure, int* hadHeader, char* headerPassword, int passwordSize,
                P12Digest* digest = nullptr);

// Writes der to file through a temporary file renamed over it, so the old file stays whole
// until the new one is complete; with headerPassword, the header line first. A new file is made
// readable by its owner only; digest receives the digest of the bytes written. 0, 11101, 11102 or
// 11105 (the password cannot be protected).
int WriteP12File(const char* file, const unsigned char* der, size_t derLength, const char* headerPassword,
                 P12Digest* digest = nullptr);
