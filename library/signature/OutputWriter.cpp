#include "library/signature/OutputWriter.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "library/signature/BerStream.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/RequestInputs.h"

namespace {

const ASN1_OCTET_STRING* BareData(PKCS7* envelope) {
  return PKCS7_type_is_data(envelope) ? envelope->d.data : nullptr;
}

// The DER of the envelope, or the bytes of bare data, in a new OPENSSL_malloc'ed array.
int64_t EncodeEnvelope(PKCS7* envelope, unsigned char** out) {
  *out = nullptr;
  if (PKCS7_type_is_data(envelope)) {
    const ASN1_OCTET_STRING* data = BareData(envelope);
    int len = data ? ASN1_STRING_length(data) : 0;
    if (len <= 0) return 0;
    *out = static_cast<unsigned char*>(OPENSSL_malloc(len));
    if (!*out) return 0;
    memcpy(*out, ASN1_STRING_get0_data(data), len);
    return len;
  }
  int len = i2d_PKCS7(envelope, out);
  return len > 0 ? len : 0;
}

// A copy for the caller, released with SafeDeleteCharArray.
char* CallerCopy(const void* bytes, size_t len) {
  char* copy = new (std::nothrow) char[len > 0 ? len : 1];
  if (copy && len > 0) memcpy(copy, bytes, len);
  return copy;
}

bool WriteAll(BIO* out, const unsigned char* bytes, int64_t length) {
  while (length > 0) {
    const int n = BIO_write(out, bytes, static_cast<int>(std::min<int64_t>(length, INT_MAX)));
    if (n <= 0) return false;
    bytes += n;
    length -= n;
  }
  return true;
}

// The DER of an envelope whose content is written by produce (contentLength bytes) in place of
// the empty element that the envelope holds there: steps lead from the start of der to that
// element, 'H' entering a constructed header, 'S' passing an element. Each header entered grows
// by what the content adds. The bytes are those of i2d_PKCS7 over the envelope with that
// content. 1 written, 0 a write failed, -1 nothing written (der not of that shape).
int WriteDerAround(BIO* out, const unsigned char* der, long derLength, const char* steps, int64_t contentLength,
                   const ContentProducer& produce) {
  struct Header {
    long start, end, length;
    int tag, xclass;
  };
  Header headers[8];
  int count = 0;
  const unsigned char* p = der;
  const unsigned char* const endOfDer = der + derLength;
  for (const char* step = steps; *step; ++step) {
    long length = 0;
    int tag = 0, xclass = 0;
    const long start = static_cast<long>(p - der);
    const int ret = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(endOfDer - p));
    if (*step == 'S') {
      if (ret & 0x81) return -1;
      p += length;
    } else {
      // definite, constructed, no error
      if (ret != V_ASN1_CONSTRUCTED || count == 8) return -1;
      headers[count++] = {start, static_cast<long>(p - der), length, tag, xclass};
    }
  }
  const long slotAt = static_cast<long>(p - der);
  long slotLength = 0;
  int slotTag = 0, slotClass = 0;
  if (ASN1_get_object(&p, &slotLength, &slotTag, &slotClass, static_cast<long>(endOfDer - p)) != 0 || slotLength != 0)
    return -1;
  const long slotEnd = static_cast<long>(p - der);

  // The new lengths, innermost first: each grows by what its child grew.
  unsigned char encoded[berstream::MAX_HEADER_SIZE];
  int64_t grownChild = berstream::EncodeHeader(encoded, false, contentLength, slotTag, slotClass) + contentLength;
  int64_t oldChild = slotEnd - slotAt;
  int64_t lengths[8];
  for (int i = count - 1; i >= 0; --i) {
    lengths[i] = headers[i].length - oldChild + grownChild;
    oldChild = headers[i].end - headers[i].start + headers[i].length;
    grownChild = berstream::EncodeHeader(encoded, true, lengths[i], headers[i].tag, headers[i].xclass) + lengths[i];
  }
  long from = 0;
  for (int i = 0; i < count; ++i) {
    if (!WriteAll(out, der + from, headers[i].start - from)) return 0;
    const int size = berstream::EncodeHeader(encoded, true, lengths[i], headers[i].tag, headers[i].xclass);
    if (!WriteAll(out, encoded, size)) return 0;
    from = headers[i].end;
  }
  const int size = berstream::EncodeHeader(encoded, false, contentLength, slotTag, slotClass);
  if (!WriteAll(out, der + from, slotAt - from) || !WriteAll(out, encoded, size)) return 0;
  // A content of another length than announced would leave every header before it wrong.
  const uint64_t before = BIO_number_written(out);
  if (!produce(out) || BIO_number_written(out) - before != static_cast<uint64_t>(contentLength) ||
      !WriteAll(out, der + slotEnd, derLength - slotEnd))
    return 0;
  return 1;
}

// ContentInfo { type, [0] SignedData { version, digestAlgorithms, ContentInfo { type, [0] OCTET STRING } } }
constexpr const char* SIGNED_CONTENT_STEPS = "HSHHSSHSH";
// ContentInfo { type, [0] EnvelopedData { version, recipientInfos,
//               EncryptedContentInfo { type, algorithm, [0] IMPLICIT OCTET STRING } } }
constexpr const char* ENVELOPED_CONTENT_STEPS = "HSHHSSHSS";

}  // namespace

int WriteEnvelopeAround(BIO* out, PKCS7* envelope, int64_t contentLength, const ContentProducer& produce) {
  const ASN1_OCTET_STRING* octets = nullptr;
  const char* steps = nullptr;
  if (PKCS7_type_is_signed(envelope) && envelope->d.sign && envelope->d.sign->contents &&
      PKCS7_type_is_data(envelope->d.sign->contents)) {
    octets = envelope->d.sign->contents->d.data;
    steps = SIGNED_CONTENT_STEPS;
  } else if (PKCS7_type_is_enveloped(envelope) && envelope->d.enveloped && envelope->d.enveloped->enc_data) {
    octets = envelope->d.enveloped->enc_data->enc_data;
    steps = ENVELOPED_CONTENT_STEPS;
  }
  if (!octets || ASN1_STRING_length(octets) != 0 || (octets->flags & ASN1_STRING_FLAG_NDEF) || contentLength < 0)
    return -1;
  unsigned char* der = nullptr;
  const int derLength = i2d_PKCS7(envelope, &der);
  if (derLength <= 0) return -1;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
  return WriteDerAround(out, der, derLength, steps, contentLength, produce);
}

namespace {

// The same for an envelope that holds its content: written without a whole encoding of it in
// memory beside the content.
int WriteSignedDer(BIO* out, PKCS7* envelope) {
  if (!PKCS7_type_is_signed(envelope) || !envelope->d.sign || !envelope->d.sign->contents ||
      !PKCS7_type_is_data(envelope->d.sign->contents))
    return -1;
  ASN1_OCTET_STRING* octets = envelope->d.sign->contents->d.data;
  if (!octets || ASN1_STRING_length(octets) <= 0 || (octets->flags & ASN1_STRING_FLAG_NDEF)) return -1;
  const int contentLength = octets->length;
  octets->length = 0;
  const int written = WriteEnvelopeAround(out, envelope, contentLength, [octets, contentLength](BIO* to) {
    return WriteAll(to, octets->data, contentLength);
  });
  octets->length = contentLength;
  return written;
}

int64_t WriteFormat(BIO* out, PKCS7* envelope, int format, const void* inbuff, int64_t inLen, const char* outPath,
                    int* refusal) {
  switch (format) {
    case OUTPUT_FORMAT_DER: {
      if (!PKCS7_type_is_data(envelope)) {
        const int streamed = WriteSignedDer(out, envelope);
        return streamed >= 0 ? streamed : i2d_PKCS7_bio(out, envelope);
      }
      const ASN1_OCTET_STRING* data = BareData(envelope);
      int len = data ? ASN1_STRING_length(data) : 0;
      return len > 0 ? BIO_write(out, ASN1_STRING_get0_data(data), len) : 0;
    }
    case OUTPUT_FORMAT_BASE64:
      return WriteBase64(out, envelope);
    case OUTPUT_FORMAT_PEM:
      if (PKCS7_type_is_data(envelope)) break;
      return PEM_write_bio_PKCS7(out, envelope);
    case OUTPUT_FORMAT_NONE:
      if (PKCS7_type_is_data(envelope)) break;
      return 0;
    case OUTPUT_FORMAT_M7M:
      return WriteM7m(out, envelope, static_cast<const unsigned char*>(inbuff), inLen, outPath);
  }
  *refusal = 20200;
  return 0;
}

int WriteBufferOutput(char** outbuff, int* outLen, PKCS7* envelope, int format) {
  if (format != OUTPUT_FORMAT_DER && format != OUTPUT_FORMAT_BASE64) return 20200;
  unsigned char* der = nullptr;
  const int64_t size = EncodeEnvelope(envelope, &der);
  char* bytes = nullptr;
  int64_t length = 0;
  int result = 0;
  if (size < 1) {
    result = 20106;
  } else if (format == OUTPUT_FORMAT_BASE64) {
    length = (size + 2) / 3 * 4;
    bytes = length <= INT_MAX ? new (std::nothrow) char[length + 1] : nullptr;
    if (bytes)
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(bytes), der, static_cast<int>(size));
    else
      result = 20200;
  } else {
    length = size;
    if (length > INT_MAX)
      result = 20200;
    else if (outbuff && !(bytes = CallerCopy(der, static_cast<size_t>(size))))
      result = 20200;
  }
  OPENSSL_free(der);
  if (result != 0) {
    delete[] bytes;
    return result;
  }
  *outLen = static_cast<int>(length);
  if (outbuff)
    *outbuff = bytes;
  else
    delete[] bytes;
  return 0;
}

}  // namespace

TemporaryOutput::TemporaryOutput(const char* target, std::vector<platform::FileIdentity> inputs)
    : output_(target ? target : "", std::move(inputs)) {
  if (output_.Descriptor() < 0) return;
  // The output's own descriptor stays open for Commit, which stores and renames the file.
  const int fd = dup(output_.Descriptor());
  FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    return;
  }
  bio_ = BIO_new_fp(file, BIO_CLOSE);
  if (!bio_) {
    fclose(file);
    return;
  }
  path_ = output_.TemporaryPath();
}

TemporaryOutput::~TemporaryOutput() { BIO_free(bio_); }

int TemporaryOutput::Commit() {
  // What was made of an input that changed while it was read is not what the caller asked for.
  if (const int changed = InputChange()) {
    BIO_free(bio_);
    bio_ = nullptr;
    return changed;
  }
  FILE* file = nullptr;
  BIO_get_fp(bio_, &file);
  bool ok = BIO_flush(bio_) == 1 && file && fflush(file) == 0;
  // BIO_free closes the file; its failure is a lost write too.
  ok = BIO_free(bio_) == 1 && ok;
  bio_ = nullptr;
  if (!ok) return 20106;
  switch (output_.Commit()) {
    case platform::AtomicOutput::Outcome::REPLACED:
      return 0;
    case platform::AtomicOutput::Outcome::NOT_STORED:
      return 20106;
    case platform::AtomicOutput::Outcome::REFUSED:
      break;
  }
  return 20101;
}

int WriteBase64(BIO* stream, PKCS7* envelope) {
  BIO* b64 = BIO_new(BIO_f_base64());
  if (!b64) return 0;
  BIO* chain = BIO_push(b64, stream);
  int ok = 0;
  if (PKCS7_type_is_data(envelope)) {
    const ASN1_OCTET_STRING* data = BareData(envelope);
    int len = data ? ASN1_STRING_length(data) : 0;
    ok = len > 0 && BIO_write(chain, ASN1_STRING_get0_data(data), len) == len;
  } else {
    ok = i2d_PKCS7_bio(chain, envelope);
  }
  ok = BIO_flush(chain) == 1 && ok;
  BIO_pop(b64);
  BIO_free(b64);
  return ok ? 1 : 0;
}

int WritePkcs7Output(char** outbuff, int* outLen, PKCS7* envelope, int format, const void* inbuff, int64_t inLen,
                     const std::vector<platform::FileIdentity>& inputs) {
  if (!outLen) return 20101;
  if (*outLen != OUTPUT_TO_FILE) return WriteBufferOutput(outbuff, outLen, envelope, format);

  if (format < OUTPUT_FORMAT_DER || format > OUTPUT_FORMAT_M7M) return 20200;
  const char* path = outbuff ? *outbuff : nullptr;
  TemporaryOutput file(path, inputs);
  if (!file.Stream()) return 20101;
  int refusal = 0;
  int64_t written = WriteFormat(file.Stream(), envelope, format, inbuff, inLen, path, &refusal);
  if (refusal) return refusal;
  if (written <= 0) return 20106;
  return file.Commit();
}

int WriteRawOutput(char** outbuff, int* outLen, unsigned char* content, int64_t length,
                   const std::vector<platform::FileIdentity>& inputs) {
  if (!outLen) return 20101;
  if (content && length > 0) DecodeMimePart(content, &length);
  if (!content || length < 0) length = 0;

  if (*outLen == OUTPUT_TO_FILE) {
    TemporaryOutput file(outbuff ? *outbuff : nullptr, inputs);
    if (!file.Stream()) return 20101;
    int64_t done = 0;
    while (done < length) {
      int chunk = static_cast<int>(length - done > INT_MAX ? INT_MAX : length - done);
      int n = BIO_write(file.Stream(), content + done, chunk);
      if (n <= 0) break;
      done += n;
    }
    if (done < length) return 20106;
    return file.Commit();
  }

  if (length > INT_MAX) return 20200;
  *outLen = static_cast<int>(length);
  if (outbuff) {
    *outbuff = CallerCopy(content, static_cast<size_t>(length));
    if (!*outbuff) return 20200;
  }
  return 0;
}

int WriteStreamedOutput(char** outbuff, int* outLen, PKCS7* envelope, int format, int64_t contentLength,
                        const ContentProducer& produce, const std::vector<platform::FileIdentity>& inputs) {
  if (!outLen) return 20101;
  if (*outLen != OUTPUT_TO_FILE || format < OUTPUT_FORMAT_DER || format > OUTPUT_FORMAT_NONE) return 20200;
  TemporaryOutput file(outbuff ? *outbuff : nullptr, inputs);
  if (!file.Stream()) return 20101;
  if (format == OUTPUT_FORMAT_NONE) return 20106;
  static const char pemBegin[] = "-----BEGIN PKCS7-----\n";
  static const char pemEnd[] = "-----END PKCS7-----\n";
  BIO* out = file.Stream();
  bool ok = format != OUTPUT_FORMAT_PEM || BIO_puts(out, pemBegin) == static_cast<int>(sizeof pemBegin - 1);
  BIO* b64 = nullptr;
  if (ok && format != OUTPUT_FORMAT_DER) {
    // Lines of 64 characters, each ended by LF: the same text as the PEM and base64 writers'.
    b64 = BIO_new(BIO_f_base64());
    ok = b64 != nullptr;
    if (ok) out = BIO_push(b64, out);
  }
  ok = ok && WriteEnvelopeAround(out, envelope, contentLength, produce) == 1;
  if (b64) {
    ok = BIO_flush(b64) == 1 && ok;
    BIO_pop(b64);
    BIO_free(b64);
  }
  ok = ok && (format != OUTPUT_FORMAT_PEM || BIO_puts(file.Stream(), pemEnd) == static_cast<int>(sizeof pemEnd - 1));
  if (!ok) return 20106;
  return file.Commit();
}
