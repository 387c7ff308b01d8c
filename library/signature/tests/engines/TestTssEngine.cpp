// A time-stamp engine (category 3) for the signature tests: tokens from a loopback authority,
// asked through the project's time-stamp client as the real engine asks (a nonce, the
// authority's certificate requested, SHA-256).
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engines/common/TimeStampClient.h"
#include "library/core/EngineData.h"
#include "library/signature/tests/engines/TestEngineDescriptor.h"
#include "library/signature/tests/engines/TestTssEngineScript.h"

namespace {

// Filled by the test through TestTssEngineScript; TimeStamp counts its calls here and keeps the
// last input.
TestTssScript script;

int GetStatus() { return 1; }

// The SHA-256 of the file at path as hex, read in blocks with whileReading run at its offset.
int ReadWithPause(const char* path, std::string* hex) {
  // The callback is moved out and cleared before it runs, so it runs at most once, and any
  // callback it stores itself is kept.
  const auto pause = [] {
    std::function<void()> run = std::move(script.whileReading);
    script.whileReading = nullptr;
    if (run) run();
  };
  // A position of 0 or less runs the callback before the file is opened, so a file it removes
  // makes the read fail with TSCLI_ERR_DATA_SOURCE.
  if (script.whileReadingAt <= 0) pause();
  FILE* file = fopen(path, "rb");
  if (!file) return TSCLI_ERR_DATA_SOURCE;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  unsigned char block[4096];
  long long read = 0;
  size_t got = 0;
  while ((got = fread(block, 1, sizeof block, file)) > 0) {
    EVP_DigestUpdate(digest, block, got);
    read += static_cast<long long>(got);
    // The position is checked only after each 4096-byte block. With whileReadingAt 5000, the
    // callback runs once 8192 bytes have been read.
    if (script.whileReading && read >= script.whileReadingAt) pause();
  }
  fclose(file);
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest, value, &length);
  EVP_MD_CTX_free(digest);
  // The hex is upper-case, two characters per byte: 64 characters for SHA-256.
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", value[i]);
    *hex += pair;
  }
  return 0;
}

int TimeStamp(intptr_t, intptr_t, const void* data, int length, stack_st_X509** certs, PKCS7** token, char** text) {
  ++script.calls;
  script.lastLength = length;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // A length of zero or less means data is a path, so the path's text is recorded instead of its
  // bytes.
  script.lastData.assign(bytes, bytes + (length > 0 ? length : strlen(static_cast<const char*>(data))));
  if (certs) *certs = nullptr;
  int result = script.result;
  std::string hex;
  // The engine hashes the file itself only when a callback is set; otherwise the path or the bytes
  // go to the client unchanged. hex is declared outside this block because data points into it
  // until QuerySocket returns.
  if (result == 0 && script.whileReading && length <= 0) {
    result = ReadWithPause(static_cast<const char*>(data), &hex);
    data = hex.c_str();
    length = TSCLI_DATA_HEX_DIGEST;
  }
  if (result == 0) {
    CTimeStampCli client;
    // The token comes from the authority at script.server; a non-zero script.result skips this
    // request.
    result = client.QuerySocket(script.server.c_str(), data, length, 0, nullptr, false, true, token, nullptr);
  }
  // The text is a literal, not an allocation.
  if (text) *text = const_cast<char*>(result == 0 ? "Success" : "Error");
  return result;
}

int Reserved(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 1; }

const TssFunctions functions = {GetStatus, TimeStamp, Reserved};

EngineData data = MakeTestEngineData("TEST_TSS", "Marca temporale di prova", "90", ENGINE_CAT_TSS, &functions,
                                     [] { return script.enabled ? 1 : 0; });

}  // namespace

TEST_ENGINE_EXPORT EngineData* Get_EngineData() { return &data; }

TEST_ENGINE_EXPORT TestTssScript* TestTssEngineScript() { return &script; }
