#include "library/signature/InputLoader.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "engines/common/TimeStampClient.h"
#include "library/signature/EntrustFile.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/TimeStampedData.h"

namespace {

// The token of a time-stamp response, now the caller's; the response is released.
PKCS7* TakeToken(TS_RESP* response) {
  PKCS7* token = response ? TS_RESP_get_token(response) : nullptr;
  PKCS7* copy = token ? PKCS7_dup(token) : nullptr;
  TS_RESP_free(response);
  return copy;
}

PKCS7* ReadThroughBase64(BIO* stream, int withLineBreaks, bool response) {
  BIO* b64 = BIO_new(BIO_f_base64());
  if (!b64) return nullptr;
  if (!withLineBreaks) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(b64, stream);
  PKCS7* p7 = response ? TakeToken(d2i_TS_RESP_bio(chain, nullptr)) : d2i_PKCS7_bio(chain, nullptr);
  BIO_pop(b64);
  BIO_free(b64);
  return p7;
}

// PEM as the library writes it ("PKCS7") and as other tools write PKCS#7 and CMS ("CMS").
PKCS7* ReadPem(BIO* stream) {
  if (PKCS7* p7 = PEM_read_bio_PKCS7(stream, nullptr, nullptr, nullptr)) return p7;
  (void)BIO_reset(stream);
  unsigned char* der = nullptr;
  long len = 0;
  char* name = nullptr;
  PKCS7* p7 = nullptr;
  if (PEM_bytes_read_bio(&der, &len, &name, "CMS", stream, nullptr, nullptr)) {
    const unsigned char* p = der;
    p7 = d2i_PKCS7(nullptr, &p, len);
  }
  OPENSSL_free(der);
  OPENSSL_free(name);
  return p7;
}

int KindOf(PKCS7* p7) {
  if (PKCS7_type_is_signed(p7)) return CTimeStampCli::IsTimeStampToken(p7) ? INPUT_KIND_TIMESTAMP : INPUT_KIND_SIGNED;
  if (PKCS7_type_is_enveloped(p7) || PKCS7_type_is_signedAndEnveloped(p7)) return INPUT_KIND_ENVELOPED;
  return INPUT_KIND_NONE;
}

bool IsDetached(PKCS7* p7) {
  PKCS7_SIGNED* sign = p7->d.sign;
  return !sign || !sign->contents || !sign->contents->d.ptr;
}

// The readers tried in order on a stream that no wrapper claimed; the first that decodes wins.
PKCS7* ReadEnvelope(BIO* stream, int* encoding) {
  struct Reader {
    int encoding;
    PKCS7* (*read)(BIO*);
  };
  static const Reader readers[] = {
      {INPUT_ENCODING_DER, [](BIO* s) { return TakeToken(d2i_TS_RESP_bio(s, nullptr)); }},
      {INPUT_ENCODING_DER, [](BIO* s) { return d2i_PKCS7_bio(s, nullptr); }},
      {INPUT_ENCODING_PEM, ReadPem},
      {INPUT_ENCODING_BASE64, [](BIO* s) { return ReadBase64Pkcs7(s, 0); }},
      {INPUT_ENCODING_BASE64, [](BIO* s) { return ReadBase64Pkcs7(s, 1); }},
      {INPUT_ENCODING_ENTRUST, [](BIO* s) { return ParseEntrustArchive(s); }},
  };
  for (const Reader& reader : readers) {
    (void)BIO_reset(stream);
    if (PKCS7* p7 = reader.read(stream)) {
      *encoding = reader.encoding;
      return p7;
    }
  }
  return nullptr;
}

}  // namespace

BIO* OpenInputStream(const void* inbuff, int64_t inLen, int64_t* size) {
  if (!inbuff) return nullptr;
  if (inLen > 0) {
    // A memory stream holds at most INT_MAX bytes; callers never hand buffers that large.
    if (inLen > INT_MAX) return nullptr;
    if (size) *size = inLen;
    return BIO_new_mem_buf(inbuff, static_cast<int>(inLen));
  }
  const char* path = static_cast<const char*>(inbuff);
  struct stat st;
  // Only regular files: a pipe or a device would keep every reader waiting or reading forever.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  BIO* bio = BIO_new_file(path, "rb");
  if (bio && size) *size = static_cast<int64_t>(st.st_size);
  return bio;
}

PKCS7* ReadBase64Pkcs7(BIO* stream, int withLineBreaks) {
  if (!stream) return nullptr;
  if (PKCS7* p7 = ReadThroughBase64(stream, withLineBreaks, false)) return p7;
  (void)BIO_reset(stream);
  return ReadThroughBase64(stream, withLineBreaks, true);
}

int LoadPkcs7Input(const void* inbuff, int64_t inLen, unsigned char** data, int64_t* dataLen, PKCS7** envelope,
                   int* encoding, int* kind, int* detached) {
  const bool offsetWanted = encoding && *encoding == CONTENT_OFFSET_REQUEST;
  if (encoding) *encoding = 0;
  if (data) *data = nullptr;
  if (dataLen) *dataLen = 0;
  if (envelope) *envelope = nullptr;
  if (kind) *kind = 0;
  if (detached) *detached = 0;

  int64_t inputSize = 0;
  BIO* stream = OpenInputStream(inbuff, inLen, &inputSize);
  if (!stream) return 20100;

  int wrapperEncoding = 0;
  int foundEncoding = 0;
  int64_t carriedLen = -1;  // -1: no data travelled beside the object
  unsigned char* carried = nullptr;
  int64_t contentOffset = 0;
  PKCS7* p7 = nullptr;

  // A two-part message: its second part is the object, its first the data that part covers.
  unsigned char* part2 = nullptr;
  int64_t part2Len = 0;
  int64_t part1Len = 0;
  if (ParseMime(stream, &part2, &part2Len, &carried, &part1Len) == 1) {
    carriedLen = part1Len;
    wrapperEncoding = INPUT_ENCODING_MIME;
    BIO_free(stream);
    stream = part2Len > 0 && part2Len <= INT_MAX ? BIO_new_mem_buf(part2, static_cast<int>(part2Len)) : nullptr;
    if (!stream) stream = BIO_new_mem_buf("", 0);
  }
  (void)BIO_reset(stream);

  if (TSDContentInfo* tsd = ParseTsdContentInfo(stream)) {
    unsigned char* covered = nullptr;
    int64_t coveredLen = 0;
    if (TakeTimeStampedData(tsd, &p7, &covered, &coveredLen, &contentOffset)) {
      delete[] carried;
      carried = covered;
      carriedLen = coveredLen;
      wrapperEncoding = INPUT_ENCODING_MIME;
    }
    TSDContentInfo_free(tsd);
  }
  (void)BIO_reset(stream);

  if (!p7) p7 = ReadEnvelope(stream, &foundEncoding);
  BIO_free(stream);
  delete[] part2;
  // Failed attempts leave their reasons behind; they say nothing about the input as a whole.
  ERR_clear_error();

  const int found = p7 ? KindOf(p7) : INPUT_KIND_NONE;
  if (found == INPUT_KIND_NONE) {
    PKCS7_free(p7);
    delete[] carried;
    return 20102;
  }

  if (kind) *kind = found;
  if (detached) *detached = found == INPUT_KIND_SIGNED && IsDetached(p7) ? 1 : 0;
  if (encoding) {
    if (offsetWanted)
      *encoding = static_cast<int>(contentOffset);
    else
      *encoding = wrapperEncoding ? wrapperEncoding : foundEncoding;
  }
  if (dataLen) *dataLen = carriedLen >= 0 ? carriedLen : inputSize;
  if (data)
    *data = carried;
  else
    delete[] carried;
  if (envelope)
    *envelope = p7;
  else
    PKCS7_free(p7);
  return 0;
}

X509* LoadCertificate(const void* inbuff, int64_t inLen) {
  BIO* stream = OpenInputStream(inbuff, inLen, nullptr);
  if (!stream) return nullptr;
  X509* cert = d2i_X509_bio(stream, nullptr);
  if (!cert) {
    (void)BIO_reset(stream);
    cert = PEM_read_bio_X509(stream, nullptr, nullptr, nullptr);
  }
  for (int withLineBreaks = 0; !cert && withLineBreaks <= 1; ++withLineBreaks) {
    (void)BIO_reset(stream);
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64) break;
    if (!withLineBreaks) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, stream);
    cert = d2i_X509_bio(b64, nullptr);
    BIO_pop(b64);
    BIO_free(b64);
  }
  BIO_free(stream);
  ERR_clear_error();
  return cert;
}
