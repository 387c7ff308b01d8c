#include "library/signature/Base64Stream.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/signature/InputLoader.h"

namespace {

constexpr int READ_BLOCK = 1 << 18;
// What is looked at to tell the encoding: a PEM block's BEGIN line lies within it.
constexpr int HEAD_SIZE = 4096;
constexpr char PEM_BEGIN[] = "-----BEGIN ";
constexpr char PEM_END[] = "-----END ";
// The block names that the PEM readers of the loader take for PKCS#7 and CMS.
const char* const PEM_NAMES[] = {"PKCS7", "PKCS #7 SIGNED DATA", "CMS"};

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBase64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || IsSpace(c);
}

// Where the base64 of a PEM block of a known name starts in head, or -1: a block with header
// lines (an encrypted one) is left to the loader's own PEM reader.
int64_t PemBody(const unsigned char* head, int got) {
  int at = 0;
  while (at < got && IsSpace(head[at])) ++at;
  const std::string text(reinterpret_cast<const char*>(head) + at, static_cast<size_t>(got - at));
  if (text.compare(0, sizeof PEM_BEGIN - 1, PEM_BEGIN) != 0) return -1;
  const size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return -1;
  std::string line = text.substr(sizeof PEM_BEGIN - 1, lineEnd - (sizeof PEM_BEGIN - 1));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  bool known = false;
  for (const char* name : PEM_NAMES) known = known || line == std::string(name) + "-----";
  if (!known) return -1;
  const size_t nextEnd = text.find('\n', lineEnd + 1);
  if (text.substr(lineEnd + 1, nextEnd == std::string::npos ? std::string::npos : nextEnd - lineEnd - 1)
          .find(':') != std::string::npos)
    return -1;
  return at + static_cast<int64_t>(lineEnd) + 1;
}

// The decoding stage over the file: base64 in, DER out, a block at a time.
class Decoder {
 public:
  Decoder(BIO* file, int64_t bodyStart, bool pem)
      : file_(file), bodyStart_(bodyStart), pem_(pem), ctx_(EVP_ENCODE_CTX_new()), in_(READ_BLOCK),
        out_(READ_BLOCK + 128) {
    Reset();
  }
  ~Decoder() {
    EVP_ENCODE_CTX_free(ctx_);
    BIO_free(file_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool Reset() {
    outStart_ = outEnd_ = 0;
    endLine_.clear();
    if (!ctx_ || BIO_seek(file_, bodyStart_) < 0) {
      state_ = FAILED;
      return false;
    }
    EVP_DecodeInit(ctx_);
    state_ = DECODING;
    return true;
  }

  int Read(char* to, int length) {
    while (outStart_ == outEnd_) {
      if (state_ == DONE) return 0;
      if (state_ == FAILED || !Refill()) {
        state_ = FAILED;
        return -1;
      }
    }
    const size_t n = std::min(static_cast<size_t>(length), outEnd_ - outStart_);
    memcpy(to, out_.data() + outStart_, n);
    outStart_ += n;
    return static_cast<int>(n);
  }

  bool AtEnd() const { return state_ == DONE && outStart_ == outEnd_; }
  size_t Pending() const { return outEnd_ - outStart_; }

 private:
  enum State { DECODING, END_LINE, DONE, FAILED };

  // The next block of the file decoded into out_; false where the text is damaged.
  bool Refill() {
    outStart_ = outEnd_ = 0;
    const int got = BIO_read(file_, in_.data(), static_cast<int>(in_.size()));
    if (got < 0) return false;
    if (got == 0) {
      // A PEM block ends with its END line; base64 may end anywhere a group of four does.
      if (state_ != DECODING || pem_) return false;
      return Flush();
    }
    const unsigned char* p = in_.data();
    size_t at = 0;
    while (at < static_cast<size_t>(got) && state_ != DONE) {
      if (state_ == END_LINE) {
        while (at < static_cast<size_t>(got) && endLine_.size() < sizeof PEM_END - 1) endLine_ += static_cast<char>(p[at++]);
        if (endLine_.size() < sizeof PEM_END - 1) return true;
        if (endLine_ != PEM_END) return false;
        state_ = DONE;
        return true;
      }
      const void* dash = memchr(p + at, '-', static_cast<size_t>(got) - at);
      const size_t stop = dash ? static_cast<size_t>(static_cast<const unsigned char*>(dash) - p) : got;
      int n = 0;
      const int rv = EVP_DecodeUpdate(ctx_, out_.data() + outEnd_, &n, p + at, static_cast<int>(stop - at));
      if (rv < 0) return false;
      outEnd_ += static_cast<size_t>(n);
      at = stop;
      if (dash) {
        // Only a PEM block's END line may follow its base64.
        if (!pem_ || !Flush()) return false;
        state_ = END_LINE;
      } else if (rv == 0 && !pem_) {
        // The padding: nothing after it belongs to the envelope.
        return Flush();
      }
    }
    return true;
  }

  // The characters kept back by the decoder, which must complete a group of four.
  bool Flush() {
    int n = 0;
    if (EVP_DecodeFinal(ctx_, out_.data() + outEnd_, &n) != 1) return false;
    outEnd_ += static_cast<size_t>(n);
    if (!pem_) state_ = DONE;
    return true;
  }

  BIO* file_;
  int64_t bodyStart_;
  bool pem_;
  EVP_ENCODE_CTX* ctx_;
  std::vector<unsigned char> in_, out_;
  size_t outStart_ = 0, outEnd_ = 0;
  State state_ = FAILED;
  std::string endLine_;
};

Decoder* DecoderOf(BIO* bio) { return static_cast<Decoder*>(BIO_get_data(bio)); }

int DecoderRead(BIO* bio, char* to, int length) { return length <= 0 ? 0 : DecoderOf(bio)->Read(to, length); }

long DecoderCtrl(BIO* bio, int cmd, long, void*) {
  Decoder* decoder = DecoderOf(bio);
  switch (cmd) {
    case BIO_CTRL_RESET:
      return decoder->Reset() ? 1 : -1;
    case BIO_CTRL_EOF:
      return decoder->AtEnd() ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(decoder->Pending());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int DecoderDestroy(BIO* bio) {
  delete DecoderOf(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

int DecoderType() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

const BIO_METHOD* DecoderMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(DecoderType(), "base64 envelope");
    if (m) {
      BIO_meth_set_read(m, DecoderRead);
      BIO_meth_set_ctrl(m, DecoderCtrl);
      BIO_meth_set_destroy(m, DecoderDestroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* OpenEnvelopeFile(const char* path, int64_t* size, int* encoding) {
  int64_t fileSize = 0;
  BIO* file = OpenInputStream(path, -1, &fileSize);
  if (!file) return nullptr;
  unsigned char head[HEAD_SIZE];
  const int got = BIO_read(file, head, sizeof head);
  int64_t bodyStart = -1;
  bool pem = false;
  // DER starts with its SEQUENCE (a character '0' in text, which base64 of DER never starts with).
  if (got > 0 && head[0] != 0x30) {
    bodyStart = PemBody(head, got);
    pem = bodyStart >= 0;
    if (!pem) {
      bool text = true;
      for (int i = 0; text && i < got; ++i) text = IsBase64(head[i]);
      if (text) bodyStart = 0;
    }
  }
  if (bodyStart < 0) {
    if (BIO_seek(file, 0) < 0) {
      BIO_free(file);
      return nullptr;
    }
    if (size) *size = fileSize;
    if (encoding) *encoding = INPUT_ENCODING_DER;
    return file;
  }
  BIO* bio = BIO_new(DecoderMethod());
  if (!bio) {
    BIO_free(file);
    return nullptr;
  }
  BIO_set_data(bio, new Decoder(file, bodyStart, pem));
  BIO_set_init(bio, 1);
  if (size) *size = (fileSize - bodyStart) / 4 * 3 + 3;
  if (encoding) *encoding = pem ? INPUT_ENCODING_PEM : INPUT_ENCODING_BASE64;
  return bio;
}

bool EnvelopeFileEnds(BIO* stream) {
  if (BIO_method_type(stream) != DecoderType()) return true;
  std::vector<char> block(READ_BLOCK);
  int got = 0;
  while ((got = BIO_read(stream, block.data(), READ_BLOCK)) > 0) {
  }
  return got == 0;
}
