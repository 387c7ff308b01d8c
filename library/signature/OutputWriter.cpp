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
#include <optional>
#include <string>

#include "library/signature/BerStream.h"
#include "library/signature/CallGate.h"
#include "library/signature/InputLoader.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/RequestInputs.h"
#include "library/signature/UnfinishedOutputs.h"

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

// The DER of an envelope around a content (contentLength bytes) in place of the empty element
// that the envelope holds there: steps lead from the start of der to that element, 'H' entering
// a constructed header, 'S' passing an element. Each header entered grows by what the content
// adds, and the innermost one that goes on after the content by extraAfter too (what the
// envelope is foreseen to gain there). The bytes before and after the content are those of
// i2d_PKCS7 over the envelope with that content. false when der is not of that shape.
bool LayoutAround(const unsigned char* der, long derLength, const char* steps, int64_t contentLength,
                  int64_t extraAfter, EnvelopeAround* around) {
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
      if (ret & 0x81) return false;
      p += length;
    } else {
      // definite, constructed, no error
      if (ret != V_ASN1_CONSTRUCTED || count == 8) return false;
      headers[count++] = {start, static_cast<long>(p - der), length, tag, xclass};
    }
  }
  const long slotAt = static_cast<long>(p - der);
  long slotLength = 0;
  int slotTag = 0, slotClass = 0;
  if (ASN1_get_object(&p, &slotLength, &slotTag, &slotClass, static_cast<long>(endOfDer - p)) != 0 || slotLength != 0)
    return false;
  const long slotEnd = static_cast<long>(p - der);

  // The new lengths, innermost first: each grows by what its child grew.
  unsigned char encoded[berstream::MAX_HEADER_SIZE];
  int64_t grownChild = berstream::EncodeHeader(encoded, false, contentLength, slotTag, slotClass) + contentLength;
  int64_t oldChild = slotEnd - slotAt;
  int64_t lengths[8];
  bool extraAdded = false;
  for (int i = count - 1; i >= 0; --i) {
    lengths[i] = headers[i].length - oldChild + grownChild;
    if (!extraAdded && headers[i].end + headers[i].length > slotEnd) {
      lengths[i] += extraAfter;
      extraAdded = true;
    }
    oldChild = headers[i].end - headers[i].start + headers[i].length;
    grownChild = berstream::EncodeHeader(encoded, true, lengths[i], headers[i].tag, headers[i].xclass) + lengths[i];
  }
  around->before.clear();
  long from = 0;
  for (int i = 0; i < count; ++i) {
    around->before.insert(around->before.end(), der + from, der + headers[i].start);
    const int size = berstream::EncodeHeader(encoded, true, lengths[i], headers[i].tag, headers[i].xclass);
    around->before.insert(around->before.end(), encoded, encoded + size);
    from = headers[i].end;
  }
  const int size = berstream::EncodeHeader(encoded, false, contentLength, slotTag, slotClass);
  around->before.insert(around->before.end(), der + from, der + slotAt);
  around->before.insert(around->before.end(), encoded, encoded + size);
  around->after.assign(der + slotEnd, der + derLength);
  return true;
}

// ContentInfo { type, [0] SignedData { version, digestAlgorithms, ContentInfo { type, [0] OCTET STRING } } }
constexpr const char* SIGNED_CONTENT_STEPS = "HSHHSSHSH";
// ContentInfo { type, [0] EnvelopedData { version, recipientInfos,
//               EncryptedContentInfo { type, algorithm, [0] IMPLICIT OCTET STRING } } }
constexpr const char* ENVELOPED_CONTENT_STEPS = "HSHHSSHSS";

}  // namespace

bool LayOutEnvelopeAround(PKCS7* envelope, int64_t contentLength, int64_t extraAfter, EnvelopeAround* around) {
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
    return false;
  unsigned char* der = nullptr;
  const int derLength = i2d_PKCS7(envelope, &der);
  if (derLength <= 0) return false;
  const bool laid = LayoutAround(der, derLength, steps, contentLength, extraAfter, around);
  OPENSSL_free(der);
  return laid;
}

int WriteEnvelopeAround(BIO* out, PKCS7* envelope, int64_t contentLength, const ContentProducer& produce) {
  EnvelopeAround around;
  if (!LayOutEnvelopeAround(envelope, contentLength, 0, &around)) return -1;
  if (!WriteAll(out, around.before.data(), static_cast<int64_t>(around.before.size()))) return 0;
  // A content of another length than announced would leave every header before it wrong.
  const uint64_t before = BIO_number_written(out);
  if (!produce(out) || BIO_number_written(out) - before != static_cast<uint64_t>(contentLength) ||
      !WriteAll(out, around.after.data(), static_cast<int64_t>(around.after.size())))
    return 0;
  return 1;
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
                    const char* m7mBoundary, int* refusal) {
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
      return WriteM7m(out, envelope, static_cast<const unsigned char*>(inbuff), inLen, outPath,
                      m7mBoundary ? m7mBoundary : M7M_BOUNDARY);
  }
  *refusal = 20200;
  return 0;
}

int WriteBufferOutput(char** outbuff, int* outLen, PKCS7* envelope, int format) {
  if (format != OUTPUT_FORMAT_DER && format != OUTPUT_FORMAT_BASE64) return 20200;
  if (const int changed = InputChange()) return changed;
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

// The library's own copy of the writers' list: the service's program has another.
extern "C" void LumadexRemoveUnfinishedOutputs(void) { platform::RemoveUnfinishedTemporaries(); }

TemporaryOutput::TemporaryOutput(const char* target, std::vector<platform::FileIdentity> inputs)
    : target_(target ? target : ""), output_(target_, std::move(inputs)), number_(NewOutputNumber()) {
  if (output_.Descriptor() < 0) return;
  output_.Observe(PlacementNotices(target_, number_));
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
  // A process that may still take the output back keeps what it replaces until then.
  if (KeepsReplaced()) output_.KeepReplaced();
  switch (output_.Commit([] { return MayPlaceOutput(); })) {
    case platform::AtomicOutput::Outcome::REPLACED:
      // Handed over while the writers' list still holds it: a stop meanwhile takes it back.
      if (output_.Placement() && NoteOutputPlaced(target_, number_, *output_.Placement()))
        output_.HandedOver();
      else
        output_.DropKept();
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
                     const std::vector<platform::FileIdentity>& inputs, const char* m7mBoundary) {
  if (!outLen) return 20101;
  if (*outLen != OUTPUT_TO_FILE) return WriteBufferOutput(outbuff, outLen, envelope, format);

  if (format < OUTPUT_FORMAT_DER || format > OUTPUT_FORMAT_M7M) return 20200;
  const char* path = outbuff ? *outbuff : nullptr;
  TemporaryOutput file(path, inputs);
  if (!file.Stream()) return 20101;
  int refusal = 0;
  int64_t written = WriteFormat(file.Stream(), envelope, format, inbuff, inLen, path, m7mBoundary, &refusal);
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
  if (const int changed = InputChange()) return changed;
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

ContentFirstOutput::ContentFirstOutput(char** outbuff, int* outLen, std::vector<platform::FileIdentity> inputs)
    : outbuff_(outbuff),
      outLen_(outLen),
      inputs_(inputs),
      file_(outLen && *outLen == OUTPUT_TO_FILE && outbuff ? *outbuff : nullptr, std::move(inputs)) {}

BIO* ContentFirstOutput::ContentSink(PKCS7* envelope, int64_t length, int64_t extraAfter) {
  if (!Made()) return nullptr;
  std::unique_ptr<PKCS7, void (*)(PKCS7*)> attached(PKCS7_dup(envelope), PKCS7_free);
  if (!attached || !PKCS7_type_is_signed(attached.get())) return nullptr;
  PKCS7_set_detached(attached.get(), 0);  // answers the flag it set, 0
  ASN1_OCTET_STRING_free(attached->d.sign->contents->d.data);
  attached->d.sign->contents->d.data = ASN1_OCTET_STRING_new();
  EnvelopeAround around;
  if (!attached->d.sign->contents->d.data || !LayOutEnvelopeAround(attached.get(), length, extraAfter, &around))
    return nullptr;
  contentAt_ = static_cast<int64_t>(around.before.size());
  contentLength_ = length;
  if (BIO_seek(file_.Stream(), contentAt_) != 0) return nullptr;
  writtenBefore_ = BIO_number_written(file_.Stream());
  return file_.Stream();
}

bool ContentFirstOutput::WriteFailed() const {
  FILE* file = nullptr;
  return Made() && BIO_get_fp(file_.Stream(), &file) == 1 && file && ferror(file);
}

int ContentFirstOutput::Finish(PKCS7* envelope) {
  if (!Made()) return 20101;
  BIO* out = file_.Stream();
  EnvelopeAround around;
  // A content of another length than announced would leave every header before it wrong.
  if (contentAt_ < 0 || BIO_number_written(out) - writtenBefore_ != static_cast<uint64_t>(contentLength_) ||
      !LayOutEnvelopeAround(envelope, contentLength_, 0, &around))
    return 20106;
  if (static_cast<int64_t>(around.before.size()) == contentAt_) {
    const bool written = BIO_seek(out, 0) == 0 &&
                         WriteAll(out, around.before.data(), static_cast<int64_t>(around.before.size())) &&
                         BIO_seek(out, contentAt_ + contentLength_) == 0 &&
                         WriteAll(out, around.after.data(), static_cast<int64_t>(around.after.size()));
    return written ? file_.Commit() : 20106;
  }
  // The envelope's start came out of another length than foreseen (a length whose encoding took
  // one byte more or less): it is written again, around the content stored.
  if (BIO_flush(out) != 1) return 20106;
  std::unique_ptr<BIO, int (*)(BIO*)> stored(OpenInputStream(file_.Path().c_str(), -1, nullptr), BIO_free);
  if (!stored || BIO_seek(stored.get(), contentAt_) != 0) return 20106;
  return WriteStreamedOutput(outbuff_, outLen_, envelope, OUTPUT_FORMAT_DER, contentLength_,
                             [&stored, this](BIO* to) { return CopyStream(stored.get(), to, contentLength_); },
                             inputs_);
}
