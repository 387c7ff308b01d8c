// Enveloped and signed-and-enveloped data of any size on their way through files: the recipients
// and the algorithm read first, the encrypted content handed on piece by piece, and what follows
// it (certificates and signers) after.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <vector>

#include "library/signature/BerStream.h"

class EnvelopedEnvelopeReader {
 public:
  // in: the envelope's bytes from its start; size: how many there are.
  EnvelopedEnvelopeReader(BIO* in, int64_t size);

  // Up to the encrypted content: an enveloped-data object (version 0, or 5 for compressed
  // content) or signed-and-enveloped one (version 1, no signers yet) with the recipients and the
  // content algorithm and no content (the caller's, PKCS7_free); null when the stream holds no
  // such envelope, or a damaged one.
  PKCS7* ReadHead();
  // The encrypted content, to sink, then the certificates, CRLs and signers that follow it, kept
  // within MAX_ENVELOPE_FRAME, and the end of the envelope. false on damage, or when sink refuses.
  bool ReadContent(const berstream::ByteSink& sink);
  // After ReadContent: the envelope as ReadHead gave it, with what followed the content (the
  // caller's); null when it cannot be decoded.
  PKCS7* Frame() const;

 private:
  berstream::Reader reader_;
  berstream::Header outer_, explicit_, envelopedData_, contentInfo_, content_;
  int64_t outerEnd_ = 0, explicitEnd_ = 0, envelopedDataEnd_ = 0, contentInfoEnd_ = 0;
  bool hasContent_ = false;
  bool signedAndEnveloped_ = false;
  // The DER of the envelope's elements before its content, and of those after it.
  std::vector<unsigned char> oid_, head_, tail_;
};

// true when the file at path starts an enveloped or signed-and-enveloped data that EnvelopedEnvelopeReader reads.
bool IsStreamableEnvelopedFile(const char* path);
