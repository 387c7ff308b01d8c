// Time-stamped data of any size on its way through files: the version and metadata read first,
// the content handed on piece by piece, then the evidence that follows it.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <vector>

#include "library/signature/BerStream.h"

class TimeStampedDataReader {
 public:
  // in: the file's DER from its start; size: how many bytes there are.
  TimeStampedDataReader(BIO* in, int64_t size);

  // Up to the content. false when the stream holds no time-stamped data with its content, or a
  // damaged one.
  bool ReadHead();
  // The content octets, to sink. false on damage, or when sink refuses.
  bool ReadContent(const berstream::ByteSink& sink);
  // The evidence and the end of the data: as TakeTimeStampedData takes it from the whole, the
  // first time-stamp token (the caller's, PKCS7_free) and in prefix what the token covers before
  // the content (the metadata, when hash-protected). Null on damage, or when the evidence is not
  // of time-stamp tokens.
  PKCS7* ReadTail(std::vector<unsigned char>& prefix);

 private:
  berstream::Reader reader_;
  berstream::Header outer_, explicit_, data_, content_;
  int64_t outerEnd_ = 0, explicitEnd_ = 0, dataEnd_ = 0;
  std::vector<unsigned char> oid_, head_;
};

// true when the file at path (DER, base64 or PEM) starts a time-stamped data that
// TimeStampedDataReader reads.
bool IsStreamableTimeStampedFile(const char* path);
