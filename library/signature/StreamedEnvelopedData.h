// Enveloped data of any size on its way through files: the recipients and the algorithm read
// first, the encrypted content handed on piece by piece.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <cstdint>

#include "library/signature/BerStream.h"

class EnvelopedEnvelopeReader {
 public:
  // in: the envelope's bytes from its start; size: how many there are.
  EnvelopedEnvelopeReader(BIO* in, int64_t size);

  // Up to the encrypted content: an enveloped-data object with the recipients and the content
  // algorithm and no content (the caller's, PKCS7_free); null when the stream holds no such
  // envelope of version 0 (compressed content, say), or a damaged one.
  PKCS7* ReadHead();
  // The encrypted content, to sink, and the end of the envelope. false on damage, or when sink
  // refuses.
  bool ReadContent(const berstream::ByteSink& sink);

 private:
  berstream::Reader reader_;
  berstream::Header outer_, explicit_, envelopedData_, contentInfo_, content_;
  int64_t outerEnd_ = 0, explicitEnd_ = 0, envelopedDataEnd_ = 0, contentInfoEnd_ = 0;
  bool hasContent_ = false;
};

// true when the file at path starts an enveloped data that EnvelopedEnvelopeReader reads.
bool IsStreamableEnvelopedFile(const char* path);
