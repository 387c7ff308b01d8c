// Signed envelopes of any size on their way through files: read from a stream with the content
// handed on piece by piece, and what surrounds the content kept as a detached signed-data object.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "library/signature/BerStream.h"

// The elements around the content are kept whole: certificates, CRLs and signers together stay
// within this.
constexpr int64_t MAX_ENVELOPE_FRAME = 32LL << 20;

class SignedEnvelopeReader {
 public:
  // in: the envelope's bytes from its start; size: how many there are.
  SignedEnvelopeReader(BIO* in, int64_t size);
  ~SignedEnvelopeReader();
  SignedEnvelopeReader(const SignedEnvelopeReader&) = delete;
  SignedEnvelopeReader& operator=(const SignedEnvelopeReader&) = delete;

  // Up to the content. false when the stream holds no signed envelope of id-data content
  // (a time-stamp token, say), or a damaged one.
  bool ReadHead();
  // The digest algorithms the envelope lists, after ReadHead; the reader's.
  const STACK_OF(X509_ALGOR)* DigestAlgorithms() const { return algorithms_; }
  bool HasContent() const { return hasContent_; }
  // The content octets, to sink. false on damage, or when sink refuses.
  bool ReadContent(const berstream::ByteSink& sink);
  // The rest: a detached signed-data object with the envelope's certificates, CRLs and signers
  // (the caller's, PKCS7_free); null on damage, or when more follows than an envelope has.
  PKCS7* ReadTail();

 private:
  berstream::Reader reader_;
  berstream::Header outer_, explicit_, signedData_, contentInfo_, contentExplicit_;
  int64_t outerEnd_ = 0, explicitEnd_ = 0, signedDataEnd_ = 0, contentInfoEnd_ = 0, contentExplicitEnd_ = 0;
  std::vector<unsigned char> version_, algorithmsDer_;
  STACK_OF(X509_ALGOR)* algorithms_ = nullptr;
  bool hasContent_ = false;
  berstream::Header octets_;
};

// true when the file at path starts a signed envelope of id-data content that SignedEnvelopeReader
// reads; detached tells whether it carries no content.
bool IsStreamableSignedFile(const char* path, bool* detached);

// The signed envelope of an id-data content in the file at path, without its content: a
// detached signed-data object (the caller's), and in contentLength the content's length, in
// contentDigest (when given) the SHA-256 of the content, in digested (when given) the content
// digested with every known algorithm the envelope lists (DigestChain, the caller's: BIO_free_all),
// for its signers to be checked against. Null when the file holds no such envelope with content,
// or a damaged one.
PKCS7* ReadSignedFileFrame(const char* path, int64_t* contentLength,
                           std::vector<unsigned char>* contentDigest = nullptr, BIO** digested = nullptr);

// The content of that envelope, written to to, which must be the content that ReadSignedFileFrame
// digested (contentDigest): the file changed in between otherwise (the request is told so).
// false on damage, a failed write or other content.
bool CopySignedFileContent(const char* path, const std::vector<unsigned char>& contentDigest, BIO* to);
