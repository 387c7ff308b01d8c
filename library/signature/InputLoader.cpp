#include "library/signature/InputLoader.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engines/common/TimeStampClient.h"
#include "library/signature/Base64Stream.h"
#include "library/signature/BerStream.h"
#include "library/signature/EntrustFile.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/RequestInputs.h"
#include "library/signature/StreamedEnvelopedData.h"
#include "library/signature/StreamedSignedData.h"
#include "library/signature/TextFinder.h"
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

// The DER of the input, decoded where it lies: the d2i_..._bio readers would each read a file (or
// copy a memory stream) whole into a buffer of their own before decoding, which for a large
// envelope is a full copy per attempt.
struct DerBytes {
  const unsigned char* data = nullptr;
  long length = 0;
  std::unique_ptr<unsigned char[]> owned;  // what was read from a file
};

// The length of the DER object that header (available bytes) starts, header included, as
// asn1_d2i_read_bio would read it; the whole of available for an indefinite length; 0 when it
// is no SEQUENCE or its length cannot be told.
int64_t SequenceLength(const unsigned char* header, int64_t available, int64_t whole) {
  if (available < 2 || header[0] != 0x30) return 0;
  if (header[1] < 0x80) return 2 + header[1];
  if (header[1] == 0x80) return whole;
  const int octets = header[1] & 0x7f;
  if (octets > 8 || available < 2 + octets) return 0;
  uint64_t length = 0;
  for (int i = 0; i < octets; ++i) {
    if (length >> 55) return 0;
    length = length << 8 | header[2 + i];
  }
  if (length > static_cast<uint64_t>(whole)) return whole + 1;  // more than there is: cannot decode
  return 2 + octets + static_cast<int64_t>(length);
}

// true when the stream (of size bytes at most) starts as one of the objects that the DER readers
// take: a SEQUENCE whose first element is the type of a signed, enveloped or signed-and-enveloped
// PKCS#7 or of a time-stamped data, or the status of a time-stamp response. Only headers are read:
// any other content that happens to start with a SEQUENCE is never read whole to find that out.
bool MayHoldEnvelope(BIO* stream, int64_t size) {
  berstream::Reader reader(stream, size);
  berstream::Header outer, first;
  if (!reader.ReadHeader(outer) || !outer.Is(berstream::TAG_SEQUENCE) || !outer.constructed ||
      !reader.ReadHeader(first))
    return false;
  if (first.Is(berstream::TAG_SEQUENCE)) return first.constructed;
  std::vector<unsigned char> type;
  if (!first.Is(berstream::TAG_OID) || !reader.ReadElement(first, type, 32)) return false;
  using namespace berstream;
  return Equals(type, OID_SIGNED_DATA) || Equals(type, OID_ENVELOPED_DATA) ||
         Equals(type, OID_SIGNED_AND_ENVELOPED_DATA) || Equals(type, OID_TIME_STAMPED_DATA);
}

// true when stream (of size bytes) starts with a SEQUENCE, and then its bytes in der: a memory
// stream's own, or the object read once from a file; none when the object cannot be whole or is
// none that the DER readers take (its decoding fails whatever is read). The stream is rewound.
bool DerOf(BIO* stream, int64_t size, DerBytes& der) {
  der = DerBytes{};
  (void)BIO_reset(stream);
  if (BIO_method_type(stream) == BIO_TYPE_MEM) {
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(stream, &bytes);
    if (length < 1 || static_cast<unsigned char>(bytes[0]) != 0x30) return false;
    der.data = reinterpret_cast<const unsigned char*>(bytes);
    der.length = length;
    return true;
  }
  unsigned char header[10];
  const int got = BIO_read(stream, header, sizeof header);
  (void)BIO_reset(stream);
  if (got < 1 || header[0] != 0x30) return false;
  const int64_t total = SequenceLength(header, got, size);
  if (total <= 0 || total > size || total > LONG_MAX) return true;
  const bool candidate = MayHoldEnvelope(stream, size);
  (void)BIO_reset(stream);
  if (!candidate) return true;
  der.owned.reset(new (std::nothrow) unsigned char[static_cast<size_t>(total)]);
  if (!der.owned) return true;
  int64_t read = 0;
  while (read < total) {
    const int want = static_cast<int>(std::min<int64_t>(total - read, INT_MAX));
    const int n = BIO_read(stream, der.owned.get() + read, want);
    if (n <= 0) break;
    read += n;
  }
  (void)BIO_reset(stream);
  der.data = der.owned.get();
  der.length = static_cast<long>(read);
  return true;
}

template <typename T, T* (*Decode)(T**, const unsigned char**, long)>
T* DecodeDer(const DerBytes& der) {
  if (!der.data) return nullptr;
  const unsigned char* p = der.data;
  return Decode(nullptr, &p, der.length);
}

// The DER readers, in the order of ReadEnvelope, over bytes in place.
PKCS7* ReadDerEnvelope(const DerBytes& der) {
  if (PKCS7* p7 = TakeToken(DecodeDer<TS_RESP, d2i_TS_RESP>(der))) return p7;
  return DecodeDer<PKCS7, d2i_PKCS7>(der);
}

// What a base64 filter gives over the stream from its start, in each of its two modes, and
// whether the stream holds the start of a PEM block: found in one reading of the stream in large
// blocks, for every reader that decodes base64 (a time-stamped data, an envelope, a time-stamp
// response) and for the PEM readers. Over text that is neither, the filter with line breaks and
// the PEM readers each looked at every line of it, a few hundred bytes a read.
class TextInput {
 public:
  // size: the stream's length, for room that decoding will not need to grow.
  TextInput(BIO* stream, int64_t size) : stream_(stream), size_(size) {}

  const DerBytes& Decoded(int withLineBreaks) {
    Read();
    return modes_[withLineBreaks ? 1 : 0].der;
  }

  bool HoldsPemBlock() {
    Read();
    return pemBegins_;
  }

 private:
  // One filter, fed the stream's blocks through a memory stream of its own as they are read.
  struct Mode {
    BIO* filter = nullptr;
    BIO* pending = nullptr;
    bool done = false;
    bool probed = false;
    std::vector<unsigned char> bytes;
    DerBytes der;
  };

  static constexpr size_t PROBE_SIZE = 1 << 16;
  static constexpr int READ_BLOCK = 1 << 20;

  // out, when its start may hold an object the readers take; else cleared.
  bool KeptAsEnvelope(std::vector<unsigned char>& out) const {
    BIO* decoded = BIO_new_mem_buf(out.data(), static_cast<int>(std::min<size_t>(out.size(), PROBE_SIZE)));
    const bool candidate = decoded && MayHoldEnvelope(decoded, size_);
    BIO_free(decoded);
    if (!candidate) out.clear();
    return candidate;
  }

  // What the filter gives of the blocks it was fed; done once it gives no more, or once text
  // that decodes to no object the readers take (a text document, say) is known as such.
  void Drain(Mode& mode, bool end) {
    unsigned char block[16384];
    for (;;) {
      const int got = BIO_read(mode.filter, block, sizeof block);
      if (got <= 0) {
        mode.done = end || !BIO_should_retry(mode.filter);
        return;
      }
      mode.bytes.insert(mode.bytes.end(), block, block + got);
      if (!mode.probed && mode.bytes.size() >= PROBE_SIZE) {
        mode.probed = true;
        if (!KeptAsEnvelope(mode.bytes)) {
          mode.done = true;
          return;
        }
      }
    }
  }

  void Read() {
    if (read_) return;
    read_ = true;
    for (int withLineBreaks = 0; withLineBreaks <= 1; ++withLineBreaks) {
      Mode& mode = modes_[withLineBreaks];
      mode.filter = BIO_new(BIO_f_base64());
      mode.pending = BIO_new(BIO_s_mem());
      mode.done = !mode.filter || !mode.pending;
      if (mode.done) continue;
      if (!withLineBreaks) BIO_set_flags(mode.filter, BIO_FLAGS_BASE64_NO_NL);
      BIO_push(mode.filter, mode.pending);
      // Reserved, not touched: bytes that are no base64 decode to next to nothing.
      if (size_ > 0 && static_cast<uint64_t>(size_) < SIZE_MAX / 4)
        mode.bytes.reserve(static_cast<size_t>(size_) / 4 * 3 + 3);
    }
    (void)BIO_reset(stream_);
    TextFinder pemBegin("-----BEGIN ");
    std::vector<unsigned char> block(READ_BLOCK);
    for (;;) {
      const int got = BIO_read(stream_, block.data(), READ_BLOCK);
      const bool end = got <= 0;
      if (!end) pemBegin.See(block.data(), static_cast<size_t>(got));
      bool decoding = false;
      for (Mode& mode : modes_) {
        if (mode.done) continue;
        if (end)
          BIO_set_mem_eof_return(mode.pending, 0);
        else if (BIO_write(mode.pending, block.data(), got) != got)
          mode.done = true;
        if (!mode.done) Drain(mode, end);
        decoding = decoding || !mode.done;
      }
      if (end || (!decoding && pemBegin.Found())) break;
    }
    (void)BIO_reset(stream_);
    pemBegins_ = pemBegin.Found();
    for (Mode& mode : modes_) {
      if (!mode.probed) KeptAsEnvelope(mode.bytes);
      BIO_free_all(mode.filter ? mode.filter : mode.pending);
      mode.der.data = mode.bytes.data();
      mode.der.length = static_cast<long>(std::min<size_t>(mode.bytes.size(), LONG_MAX));
    }
  }

  BIO* stream_;
  int64_t size_;
  bool read_ = false;
  bool pemBegins_ = false;
  Mode modes_[2];
};

// A PKCS#7 object from the base64 of one mode, failing that a time-stamp response's token.
PKCS7* DecodeBase64Pkcs7(TextInput& base64, int withLineBreaks) {
  const DerBytes& der = base64.Decoded(withLineBreaks);
  if (PKCS7* p7 = DecodeDer<PKCS7, d2i_PKCS7>(der)) return p7;
  return TakeToken(DecodeDer<TS_RESP, d2i_TS_RESP>(der));
}

// Base64 and PEM are text: an input whose start has bytes that no text has (controls other than
// tab and line ends) holds neither, and is not read through to its end to find that out.
bool StartsAsText(BIO* stream) {
  unsigned char head[4096];
  (void)BIO_reset(stream);
  const int got = BIO_read(stream, head, sizeof head);
  (void)BIO_reset(stream);
  for (int i = 0; i < got; ++i)
    if (head[i] < 9 || (head[i] > 13 && head[i] < 32) || head[i] == 127) return false;
  return true;
}

// The readers tried in order on a stream that no wrapper claimed, after the DER ones; the first
// that decodes wins.
PKCS7* ReadEnvelope(BIO* stream, TextInput& base64, bool text, int* encoding) {
  if (!text) {
    (void)BIO_reset(stream);
    PKCS7* p7 = ParseEntrustArchive(stream);
    if (p7) *encoding = INPUT_ENCODING_ENTRUST;
    return p7;
  }
  (void)BIO_reset(stream);
  // Both PEM readers look for a "-----BEGIN " line a line at a time, past any other lines.
  PKCS7* p7 = base64.HoldsPemBlock() ? ReadPem(stream) : nullptr;
  if (p7) {
    *encoding = INPUT_ENCODING_PEM;
    return p7;
  }
  for (int withLineBreaks = 0; withLineBreaks <= 1; ++withLineBreaks) {
    if ((p7 = DecodeBase64Pkcs7(base64, withLineBreaks))) {
      *encoding = INPUT_ENCODING_BASE64;
      return p7;
    }
  }
  (void)BIO_reset(stream);
  if ((p7 = ParseEntrustArchive(stream))) *encoding = INPUT_ENCODING_ENTRUST;
  return p7;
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
  // Only regular files: a pipe or a device would keep every reader waiting or reading forever.
  return OpenFileStream(static_cast<const char*>(inbuff), size);
}

bool CopyStream(BIO* from, BIO* to, int64_t limit) {
  constexpr int COPY_BLOCK = 1 << 16;
  std::vector<unsigned char> block(COPY_BLOCK);
  while (limit != 0) {
    const int want = limit < 0 ? COPY_BLOCK : static_cast<int>(std::min<int64_t>(COPY_BLOCK, limit));
    const int n = BIO_read(from, block.data(), want);
    if (n <= 0) return n == 0 && limit < 0;
    if (BIO_write(to, block.data(), n) != n) return false;
    if (limit > 0) limit -= n;
  }
  return true;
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

  // A file's signed or enveloped data is told by its start when neither it nor the data beside
  // it is wanted: it is never read whole for that.
  bool detachedFile = false;
  const char* path = static_cast<const char*>(inbuff);
  const int streamedKind = inLen > 0 || envelope || data ? INPUT_KIND_NONE
                           : IsStreamableSignedFile(path, &detachedFile) ? INPUT_KIND_SIGNED
                           : IsStreamableEnvelopedFile(path)             ? INPUT_KIND_ENVELOPED
                                                                         : INPUT_KIND_NONE;
  if (streamedKind != INPUT_KIND_NONE) {
    BIO_free(stream);
    if (kind) *kind = streamedKind;
    if (detached) *detached = detachedFile ? 1 : 0;
    int fileEncoding = INPUT_ENCODING_DER;
    BIO_free(OpenEnvelopeFile(path, nullptr, &fileEncoding));
    if (encoding) *encoding = offsetWanted ? 0 : fileEncoding;
    if (dataLen) *dataLen = inputSize;
    return 0;
  }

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

  // Input that starts a SEQUENCE can only be DER; anything else is never DER.
  DerBytes der;
  const bool isDer = DerOf(stream, wrapperEncoding ? part2Len : inputSize, der);
  TextInput base64(stream, wrapperEncoding ? part2Len : inputSize);
  const bool text = StartsAsText(stream);
  // As ParseTsdContentInfo reads it: DER, else base64 on one line, else with line breaks.
  TSDContentInfo* tsd = nullptr;
  if (isDer) {
    tsd = DecodeDer<TSDContentInfo, d2i_TSDContentInfo>(der);
  } else if (text) {
    for (int withLineBreaks = 0; !tsd && withLineBreaks <= 1; ++withLineBreaks)
      tsd = DecodeDer<TSDContentInfo, d2i_TSDContentInfo>(base64.Decoded(withLineBreaks));
  }
  if (tsd) {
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

  if (!p7 && isDer && (p7 = ReadDerEnvelope(der))) foundEncoding = INPUT_ENCODING_DER;
  // The decoded object holds its own copy; the file's bytes are not needed beside it.
  der = DerBytes{};
  if (!p7) p7 = ReadEnvelope(stream, base64, text, &foundEncoding);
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
