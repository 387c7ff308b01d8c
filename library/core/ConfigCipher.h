// The cipher of enciphered configuration lines.
#pragma once
#include <cstdint>

#define CONFIG_KEY_MACHINE 0
#define CONFIG_KEY_DEPLOYABLE 1

// decipher 0: in (inLen bytes) -> upper-case hex ciphertext in out.
// decipher 1: in (inLen hex digits) -> outSize bytes of plaintext in out; bad hex fills out
//             with 'X'. Always 1.
int ConfigCipher(int decipher, const char* in, int inLen, char* out, int outSize, int keyVariant);

// Serial of the system volume; nonzero when it was read.
int GetSystemVolumeSerial(uint32_t* serial);
