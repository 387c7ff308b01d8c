// The inputs of the envelope tests, made at test time with the openssl command line and the
// test PKI: envelopes in every encoding the loader reads, time-stamp replies and tokens, m7m and
// S/MIME messages, time-stamped data, Entrust archives, and documents that are none of these.
#pragma once

#include <openssl/pkcs7.h>

#include <cstdint>
#include <string>

#include "testing/Files.h"
#include "testing/TempDir.h"

class EnvelopeFixtures {
 public:
  // The text every envelope signs or encrypts (no line end, so that it survives MIME lines).
  static constexpr const char* CONTENT = "Contenuto di prova firmato";

  EnvelopeFixtures();  // makes every file; throws std::runtime_error when a tool fails

  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string Read(const std::string& name) const;
  // The file's bytes decoded as a DER PKCS#7 (the caller frees it), or null.
  PKCS7* Envelope(const std::string& name) const;

  // The covered data of the time-stamped data files and where their content begins.
  std::string protectedCovered;
  int64_t protectedOffset = 0;

 private:
  void MakeEnvelopes();
  void MakeTimeStamps();
  void MakeMessages();
  void MakeTimeStampedData();
  void MakeEntrustArchives();
  void MakeDocuments();
  std::string Token(const std::string& dataFile, const std::string& out);

  TempDir dir_;
};

// The fixtures of this test process, made on first use.
const EnvelopeFixtures& Fixtures();

// Helpers the tests share.
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
std::string Base64(const std::string& bytes, bool lineBreaks);
std::string Der(PKCS7* p7);
