#include "library/signature/EnvelopeOpen.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "library/core/SecurityCore.h"
#include "library/core/TokenKeyAdapter.h"
#include "library/signature/Base64Stream.h"
#include "library/signature/CertificateCheck.h"
#include "library/signature/EnvelopeOperations.h"
#include "library/signature/InputLoader.h"
#include "library/signature/MimeEnvelope.h"
#include "library/signature/OutputWriter.h"
#include "library/signature/RequestInputs.h"
#include "library/signature/SignerVerification.h"
#include "library/signature/StreamedEnvelopedData.h"
#include "library/signature/StreamedSignedData.h"
#include "library/signature/StreamedTimeStampedData.h"

namespace {

constexpr int READ_BLOCK = 1 << 16;
// A MIME part's header block is looked for within this much of the content's start.
constexpr int64_t MIME_HEAD = 1 << 16;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct DocumentFree {
  void operator()(ResultDocument* doc) const { DeleteResultDocument(doc); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using Bytes = std::unique_ptr<unsigned char[]>;

ResultTime Now() { return static_cast<ResultTime>(time(nullptr)); }

int ClampLength(int64_t length) { return static_cast<int>(std::clamp<int64_t>(length, 0, INT_MAX)); }

// What input loading found at one level.
struct Loaded {
  Pkcs7Ptr envelope;
  Bytes data;  // what travelled beside the envelope, or null
  int64_t dataLen = 0;
  int64_t offset = 0;  // where a time-stamped data's content begins in data
  int kind = INPUT_KIND_NONE;
  int detached = 0;
  // A signed envelope in this file, read as the level goes instead of loaded.
  std::string stream;
  // What travelled beside the envelope, when it was taken out of a file into this one (dataLen
  // bytes) instead of into data.
  std::unique_ptr<TemporaryOutput> dataFile;
};

// A temporary file in the temporary folder, or null.
std::unique_ptr<TemporaryOutput> TempFolderFile() {
  std::error_code error;
  const std::string folder = std::filesystem::temp_directory_path(error).string();
  const std::string target = (folder.empty() ? std::string("/tmp") : folder) + "/lumadex-content";
  auto file = std::make_unique<TemporaryOutput>(target.c_str());
  return file->Stream() ? std::move(file) : nullptr;
}

// Whether the content that in starts (length bytes) is a MIME part with a transfer encoding, told
// by its first MIME_HEAD bytes at most: where its body begins, and its encoding. in moves on. A
// part that is all headers (an empty file's attachment) has an empty body, as in memory.
bool MimeHead(BIO* in, int64_t length, int64_t* bodyBegin, std::string* encoding) {
  std::vector<unsigned char> head(static_cast<size_t>(std::min(length, MIME_HEAD)));
  const int got = in && !head.empty() ? BIO_read(in, head.data(), static_cast<int>(head.size())) : 0;
  return got > 0 && MimePartBody(head.data(), got, bodyBegin, encoding) && (*bodyBegin < got || got == length);
}

// A two-part MIME message in a file (an m7m, a multipart/signed message), loaded as input loading
// loads it whole: the second part's envelope, and the first part decoded into a temporary file as
// the data beside it. 1 when it was one, 0 when the file is no such message, or a code.
int LoadMimeFile(const char* path, Loaded& loaded) {
  BioPtr in(OpenInputStream(path, -1, nullptr));
  std::string second;
  int64_t begin = 0, end = 0;
  if (!in || !LocateMimeParts(in.get(), MAX_ENVELOPE_FRAME, &second, &begin, &end)) return 0;
  unsigned char* none = nullptr;
  PKCS7* envelope = nullptr;
  int kind = INPUT_KIND_NONE, detached = 0;
  if (const int result = LoadPkcs7Input(second.data(), static_cast<int64_t>(second.size()), &none, nullptr, &envelope,
                                        nullptr, &kind, &detached)) {
    delete[] none;
    return result;
  }
  delete[] none;
  loaded.envelope.reset(envelope);
  loaded.kind = kind;
  loaded.detached = detached;

  // Part 1 as it stands, then decoded when it is a part with a transfer encoding.
  std::unique_ptr<TemporaryOutput> raw = TempFolderFile();
  if (!raw || BIO_seek(in.get(), begin) < 0 || !CopyStream(in.get(), raw->Stream(), end - begin) ||
      BIO_flush(raw->Stream()) != 1)
    return 20100;
  BioPtr part(BIO_new_file(raw->Path().c_str(), "rb"));
  int64_t bodyBegin = 0;
  std::string encoding;
  if (MimeHead(part.get(), end - begin, &bodyBegin, &encoding)) {
    std::unique_ptr<TemporaryOutput> decoded = TempFolderFile();
    if (!decoded || BIO_seek(part.get(), bodyBegin) < 0 || !DecodeMimeBody(encoding, part.get(), decoded->Stream()) ||
        BIO_flush(decoded->Stream()) != 1)
      return 20100;
    raw = std::move(decoded);
  }
  loaded.dataLen = static_cast<int64_t>(BIO_number_written(raw->Stream()));
  loaded.dataFile = std::move(raw);
  return 1;
}

int Load(const void* in, int64_t length, Loaded& loaded) {
  loaded = Loaded{};
  bool detached = true;
  // Content that travels inside a file's signed or enveloped data is never loaded whole.
  if (length <= 0) {
    const char* path = static_cast<const char*>(in);
    if (IsStreamableSignedFile(path, &detached) && !detached)
      loaded.kind = INPUT_KIND_SIGNED;
    else if (IsStreamableEnvelopedFile(path))
      loaded.kind = INPUT_KIND_ENVELOPED;
    else if (IsStreamableTimeStampedFile(path))
      loaded.kind = INPUT_KIND_TIMESTAMP;
    if (loaded.kind != INPUT_KIND_NONE) {
      BIO_free(OpenInputStream(in, length, &loaded.dataLen));
      loaded.stream = path;
      return 0;
    }
    if (const int mime = LoadMimeFile(path, loaded)) return mime == 1 ? 0 : mime;
  }
  unsigned char* data = nullptr;
  PKCS7* envelope = nullptr;
  int offset = CONTENT_OFFSET_REQUEST;
  const int result =
      LoadPkcs7Input(in, length, &data, &loaded.dataLen, &envelope, &offset, &loaded.kind, &loaded.detached);
  loaded.data.reset(data);
  loaded.envelope.reset(envelope);
  loaded.offset = result == 0 ? std::clamp<int64_t>(offset, 0, loaded.data ? loaded.dataLen : 0) : 0;
  return result;
}

// The content a level hands to the next one: bytes, or a file (path) of length bytes.
struct Content {
  Bytes bytes;
  int64_t length = 0;
  int64_t offset = 0;
  std::string path;
  // The temporary file at path, when the content was written there; besideOutput: it is the
  // output file's own temporary file.
  std::unique_ptr<TemporaryOutput> file;
  bool besideOutput = false;

  bool Empty() const { return path.empty() ? !bytes || length - offset <= 0 : length <= 0; }
  // Whether a level handed over a content at all, if only of no bytes.
  bool Held() const { return bytes || !path.empty(); }
  unsigned char* Begin() const { return bytes.get() + offset; }
  int64_t Size() const { return length - offset; }
  // The content from now on: the temporary file written, of size bytes.
  void TakeFile(std::unique_ptr<TemporaryOutput> written, int64_t size, bool beside) {
    path = written->Path();
    length = size;
    file = std::move(written);
    besideOutput = beside;
  }
};

// The data the caller handed in place of an output: bytes, or (length -1) a file path.
bool CallerData(char** outbuff, int* outLen, const void** data, int64_t* length) {
  if (!outbuff || !outLen || !*outbuff || *outLen == 0) return false;
  if (*outLen < 0) {
    if (!**outbuff) return false;
    *data = *outbuff;
    *length = -1;
  } else {
    *data = *outbuff;
    *length = *outLen;
  }
  return true;
}

// A copy of data (a file path when length <= 0) as the next level's content.
bool ReadWhole(const void* data, int64_t length, Content& out) {
  int64_t size = 0;
  BIO* stream = OpenInputStream(data, length, &size);
  if (!stream) return false;
  Bytes bytes(new (std::nothrow) unsigned char[static_cast<size_t>(std::max<int64_t>(size, 0)) + 1]);
  int64_t read = 0;
  while (bytes && read < size) {
    const int got = BIO_read(stream, bytes.get() + read, static_cast<int>(std::min<int64_t>(READ_BLOCK, size - read)));
    if (got <= 0) break;
    read += got;
  }
  BIO_free(stream);
  if (!bytes) return false;
  out.bytes = std::move(bytes);
  out.length = read;
  out.offset = 0;
  return true;
}

// Pieces of content gathered into blocks before they go on: envelopes written as they were made
// (openssl's -stream) carry their content in pieces of a few KiB each.
class Gathered {
 public:
  explicit Gathered(berstream::ByteSink sink) : sink_(std::move(sink)) { block_.reserve(GATHER_BLOCK); }
  bool Add(const unsigned char* bytes, size_t length) {
    if (block_.size() + length > GATHER_BLOCK && !Flush()) return false;
    if (length >= GATHER_BLOCK) return sink_(bytes, length);
    block_.insert(block_.end(), bytes, bytes + length);
    return true;
  }
  bool Flush() {
    const bool ok = block_.empty() || sink_(block_.data(), block_.size());
    block_.clear();
    return ok;
  }

 private:
  static constexpr size_t GATHER_BLOCK = 1 << 18;
  berstream::ByteSink sink_;
  std::vector<unsigned char> block_;
};

// A level's content as its reader hands it over (read), gathered into blocks on its way to file
// and, when given, to digest first. false when the reader failed; *stored false when a write to
// file failed (the file is flushed otherwise).
bool StoreContent(const std::function<bool(const berstream::ByteSink&)>& read, TemporaryOutput& file, BIO* digest,
                  int64_t* length, bool* stored) {
  *length = 0;
  *stored = true;
  Gathered gathered([&](const unsigned char* bytes, size_t n) {
    *length += static_cast<int64_t>(n);
    if (digest && BIO_write(digest, bytes, static_cast<int>(n)) != static_cast<int>(n)) return false;
    *stored = BIO_write(file.Stream(), bytes, static_cast<int>(n)) == static_cast<int>(n);
    return *stored;
  });
  const bool ok = read([&gathered](const unsigned char* bytes, size_t n) { return gathered.Add(bytes, n); }) &&
                  gathered.Flush();
  *stored = *stored && BIO_flush(file.Stream()) == 1;
  return ok;
}

// Everything one opening carries from level to level.
struct Opening {
  CSecurityCore& core;
  char** outbuff;
  int* outLen;
  const SessionKeySource* keyOf;
  ResultDocument* top;
  Loaded loaded;
  Content content;
  // The data a signature or token covers came from the caller: it is never written back.
  bool external = false;
  // The input's envelope proved damaged while it was read.
  bool damaged = false;
  // The files the opening reads, which its output never replaces.
  std::vector<platform::FileIdentity> inputs;
};

// The output file, when the caller asked for one.
const char* OutputPath(const Opening& op) {
  if (!op.outbuff || !op.outLen || *op.outLen != OUTPUT_TO_FILE || !*op.outbuff || !**op.outbuff) return nullptr;
  return *op.outbuff;
}

// A temporary file for content read out of a file: beside the output file, which it becomes when
// the content is the innermost one, else in the temporary folder.
std::unique_ptr<TemporaryOutput> ContentFile(const Opening& op, bool* besideOutput) {
  *besideOutput = false;
  if (const char* output = OutputPath(op); output && !op.external) {
    auto file = std::make_unique<TemporaryOutput>(output, op.inputs);
    if (file->Stream()) {
      *besideOutput = true;
      return file;
    }
  }
  return TempFolderFile();
}

// What a token or a detached signature covers: the data that travelled with it, else the data
// the caller gave in place of the output, which from then on is never written back.
void CoveredData(Opening& op, const void** data, int64_t* length) {
  if (op.loaded.data) {
    *data = op.loaded.data.get();
    *length = op.loaded.dataLen;
    return;
  }
  if (op.loaded.dataFile) {
    *data = op.loaded.dataFile->Path().c_str();
    *length = -1;
    return;
  }
  CallerData(op.outbuff, op.outLen, data, length);
  op.external = true;
}

void TimeStampLevel(Opening& op, ResultDocument* doc) {
  const void* covered = nullptr;
  int64_t coveredLen = 0;
  CoveredData(op, &covered, &coveredLen);
  if (!covered || coveredLen == 0) {
    doc->errorCode = 20117;
    return;
  }
  VerifyTimeStampToken(covered, coveredLen, op.loaded.envelope.get(), &doc->timeStamp);
  CertCheckResult& tsa = doc->timeStamp.tsaCheck;
  tsa.resultCode = tsa.certificate ? VerifyCertificate(nullptr, 0, 0, &tsa) : 20201;
  doc->errorCode = doc->timeStamp.resultCode ? doc->timeStamp.resultCode : tsa.resultCode;

  // What the token covers is the next level: a signed file under a time stamp is verified too.
  if (op.loaded.data) {
    op.content.bytes = std::move(op.loaded.data);
    op.content.length = op.loaded.dataLen;
    op.content.offset = op.loaded.offset;
  } else if (coveredLen < 0) {
    op.content.path = static_cast<const char*>(covered);
    BIO_free(OpenInputStream(covered, -1, &op.content.length));
    op.content.file = std::move(op.loaded.dataFile);
  } else {
    ReadWhole(covered, coveredLen, op.content);
  }
}

// A time-stamped data file read as it goes: its content to a temporary file, which the token
// that follows it is checked over (with the metadata it protects in front, in a second file, when
// there is any) and which is the next level's content. false when the data proves damaged.
bool StreamedTimeStampLevel(Opening& op, ResultDocument* doc) {
  int64_t size = 0;
  BioPtr in(OpenEnvelopeFile(op.loaded.stream.c_str(), &size, nullptr));
  if (!in) return false;
  TimeStampedDataReader reader(in.get(), size);
  if (!reader.ReadHead()) return false;
  bool besideOutput = false;
  std::unique_ptr<TemporaryOutput> file = ContentFile(op, &besideOutput);
  if (!file) {
    doc->errorCode = 20200;
    return true;
  }
  int64_t length = 0;
  bool stored = true;
  const bool read = StoreContent([&reader](const berstream::ByteSink& sink) { return reader.ReadContent(sink); },
                                 *file, nullptr, &length, &stored);
  std::vector<unsigned char> prefix;
  Pkcs7Ptr token(read ? reader.ReadTail(prefix) : nullptr);
  if (token && !EnvelopeFileEnds(in.get())) token.reset();
  if (!stored) {
    doc->errorCode = 20106;
    return true;
  }
  if (!token) return false;
  doc->contentLength = ClampLength(static_cast<int64_t>(prefix.size()) + length);

  std::unique_ptr<TemporaryOutput> covered;
  if (!prefix.empty()) {
    bool unused = false;
    covered = ContentFile(op, &unused);
    BioPtr content(OpenInputStream(file->Path().c_str(), -1, nullptr));
    if (!covered || !content ||
        BIO_write(covered->Stream(), prefix.data(), static_cast<int>(prefix.size())) !=
            static_cast<int>(prefix.size()) ||
        !CopyStream(content.get(), covered->Stream()) || BIO_flush(covered->Stream()) != 1) {
      doc->errorCode = 20106;
      return true;
    }
  }
  const std::string& coveredPath = covered ? covered->Path() : file->Path();
  VerifyTimeStampToken(coveredPath.c_str(), -1, token.get(), &doc->timeStamp);
  CertCheckResult& tsa = doc->timeStamp.tsaCheck;
  tsa.resultCode = tsa.certificate ? VerifyCertificate(nullptr, 0, 0, &tsa) : 20201;
  doc->errorCode = doc->timeStamp.resultCode ? doc->timeStamp.resultCode : tsa.resultCode;

  op.content.TakeFile(std::move(file), length, besideOutput);
  return true;
}

// An enveloped file decrypted as it is read, into a temporary file. false when the envelope
// proves damaged; a failed decryption leaves no content.
bool StreamedEnvelopedLevel(Opening& op, ResultDocument* doc, STACK_OF(X509)* certificates) {
  int64_t size = 0;
  BioPtr in(OpenEnvelopeFile(op.loaded.stream.c_str(), &size, nullptr));
  if (!in) return false;
  EnvelopedEnvelopeReader reader(in.get(), size);
  Pkcs7Ptr envelope(reader.ReadHead());
  if (!envelope) return false;
  const char* engineName = op.core.engineName;
  const SessionKeySource sessionKeys = [engineName](X509* cert) { return SessionKeyObject(engineName, cert); };
  StreamDecryption decryption;
  int result = decryption.Start(envelope.get(), certificates, op.keyOf ? *op.keyOf : sessionKeys);
  bool besideOutput = false;
  std::unique_ptr<TemporaryOutput> file = result == 0 ? ContentFile(op, &besideOutput) : nullptr;
  if (result == 0 && !file) result = 20200;
  int64_t length = 0;
  bool stored = true;
  berstream::ByteSink store = [&](const unsigned char* bytes, size_t n) {
    length += static_cast<int64_t>(n);
    stored = BIO_write(file->Stream(), bytes, static_cast<int>(n)) == static_cast<int>(n);
    return stored;
  };
  // Without the key nothing more is read: the content cannot be had.
  if (result == 0) {
    bool decrypted = true;
    Gathered gathered([&](const unsigned char* bytes, size_t n) {
      if (decrypted) decrypted = decryption.Update(bytes, n, store);
      return stored;
    });
    const bool read = reader.ReadContent([&gathered](const unsigned char* bytes, size_t n) {
      return gathered.Add(bytes, n);
    }) && gathered.Flush();
    if (!(read && EnvelopeFileEnds(in.get())) && stored) return false;
    decrypted = decrypted && decryption.Finish(store) && stored && BIO_flush(file->Stream()) == 1;
    result = !stored ? 20106 : decrypted ? 0 : 20109;
  }
  // A signed-and-enveloped data's next level is the signed data it stands for, written around
  // the plain content.
  if (result == 0 && PKCS7_type_is_signedAndEnveloped(envelope.get())) {
    Pkcs7Ptr frame(reader.Frame());
    if (!frame) return false;
    Pkcs7Ptr signedData(decryption.SignedData(frame.get()));
    std::unique_ptr<TemporaryOutput> plain = std::move(file);
    file = signedData ? ContentFile(op, &besideOutput) : nullptr;
    besideOutput = false;
    result = !signedData ? 20109 : !file ? 20200 : 0;
    if (result == 0) {
      BioPtr source(OpenInputStream(plain->Path().c_str(), -1, nullptr));
      const bool written =
          source && WriteEnvelopeAround(file->Stream(), signedData.get(), length, [&source](BIO* to) {
            return CopyStream(source.get(), to);
          }) == 1 && BIO_flush(file->Stream()) == 1;
      length = static_cast<int64_t>(BIO_number_written(file->Stream()));
      if (!written) result = 20106;
    }
  }
  doc->decrypt.resultCode = result;
  doc->errorCode = result;
  if (result == 0) {
    op.content.TakeFile(std::move(file), length, besideOutput);
  }
  return true;
}

// false: the operation ends here without output.
bool EnvelopedLevel(Opening& op, ResultDocument* doc) {
  STACK_OF(X509)* certificates = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int listed = EnginePseEnumCertificates(op.core.engineName, op.core.session, &certificates, &chain);
  if (listed != 0 || sk_X509_num(certificates) <= 0) {
    doc->errorCode = 20301;
    return false;
  }
  if (!op.loaded.stream.empty()) {
    if (!StreamedEnvelopedLevel(op, doc, certificates)) op.damaged = true;
    return true;
  }
  unsigned char* decrypted = nullptr;
  int64_t length = 0;
  const int result =
      op.keyOf ? DecryptEnveloped(&decrypted, &length, op.loaded.envelope.get(), certificates, *op.keyOf)
               : DecryptEnveloped(&decrypted, &length, op.loaded.envelope.get(), certificates, op.core.engineName);
  op.content.bytes.reset(decrypted);
  op.content.length = decrypted ? length : 0;
  op.content.offset = 0;
  doc->decrypt.resultCode = result;
  doc->errorCode = result;
  return true;
}

// The certificate checks of a level's verified signers.
void CheckSigners(ResultDocument* doc) {
  doc->cadesLevel = std::min(doc->cadesLevel, doc->signers.cadesLevel);
  if (doc->signers.count > 0) {
    WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Firmatari Inizio");
    for (int i = 0; i < doc->signers.count; ++i) CheckSignerCertificates(doc, i);
    WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica Firmatari Fine");
  }
}

void SignedLevel(Opening& op, ResultDocument* doc) {
  const void* detached = nullptr;
  int64_t detachedLen = 0;
  // Only a detached envelope takes the caller's data: otherwise the same arguments name the output.
  if (op.loaded.data || op.loaded.dataFile || op.loaded.detached) CoveredData(op, &detached, &detachedLen);
  doc->signers.cadesLevel = 10;
  unsigned char* content = nullptr;
  int64_t length = 0;
  // Data in a file stays there: it is the next level's content as it stands.
  const bool inFile = detached && detachedLen < 0;
  doc->errorCode = VerifySigners(inFile ? nullptr : &content, &length, detached, detachedLen,
                                 op.loaded.envelope.get(), &doc->signers);
  op.content.bytes.reset(content);
  op.content.length = content || inFile ? length : 0;
  op.content.offset = 0;
  if (inFile && doc->errorCode != 20114) {
    op.content.path = static_cast<const char*>(detached);
    op.content.file = std::move(op.loaded.dataFile);
  }
  op.loaded.data.reset();
  CheckSigners(doc);
}

// A signed envelope read from its file as it goes: the content is digested on its way to a
// temporary file, and the signers that follow it are verified after. false when the envelope
// proves damaged (truncated, a length past its end, a broken structure).
bool StreamedSignedLevel(Opening& op, ResultDocument* doc) {
  int64_t size = 0;
  BioPtr in(OpenEnvelopeFile(op.loaded.stream.c_str(), &size, nullptr));
  if (!in) return false;
  SignedEnvelopeReader reader(in.get(), size);
  if (!reader.ReadHead()) return false;
  BIO* sink = BIO_new(BIO_s_null());
  BioPtr digested(sink ? DigestChain(reader.DigestAlgorithms(), sink) : nullptr);
  if (!digested) BIO_free(sink);
  bool besideOutput = false;
  std::unique_ptr<TemporaryOutput> file = digested ? ContentFile(op, &besideOutput) : nullptr;
  if (!file) {
    doc->errorCode = 20200;
    return true;
  }
  int64_t length = 0;
  bool stored = true;
  const bool read = StoreContent([&reader](const berstream::ByteSink& sink) { return reader.ReadContent(sink); },
                                 *file, digested.get(), &length, &stored);
  Pkcs7Ptr shell(read ? reader.ReadTail() : nullptr);
  if (shell && !EnvelopeFileEnds(in.get())) shell.reset();
  if (!stored) {
    doc->errorCode = 20106;
    return true;
  }
  if (!shell) return false;

  doc->signers.cadesLevel = 10;
  doc->errorCode = VerifySignersOver(digested.get(), shell.get(), &doc->signers);
  op.content.TakeFile(std::move(file), length, besideOutput);
  CheckSigners(doc);
  return true;
}

// The innermost content, in a file, to the caller's output: a MIME part decoded on the way, the
// rest as it stands.
int WriteFileContent(Opening& op) {
  Content& content = op.content;
  const char* output = OutputPath(op);
  if (!output) {
    // A buffer for the caller: the content is wanted in memory, where output writing decodes it.
    Content whole;
    if (!ReadWhole(content.path.c_str(), -1, whole)) return 20106;
    return WriteRawOutput(op.outbuff, op.outLen, whole.bytes.get(), whole.length, op.inputs);
  }
  BioPtr in(OpenInputStream(content.path.c_str(), -1, nullptr));
  if (!in) return 20106;
  int64_t bodyBegin = 0;
  std::string encoding;
  const bool mime = MimeHead(in.get(), content.length, &bodyBegin, &encoding);
  if (!mime && content.file && content.besideOutput) return content.file->Commit();
  TemporaryOutput out(output, op.inputs);
  if (!out.Stream()) return 20101;
  if (BIO_seek(in.get(), mime ? bodyBegin : 0) < 0) return 20106;
  bool ok = true;
  if (mime) {
    ok = DecodeMimeBody(encoding, in.get(), out.Stream());
  } else {
    ok = CopyStream(in.get(), out.Stream());
  }
  return ok ? out.Commit() : 20106;
}

// The innermost content to the caller's output, unless the caller gave none or gave the data
// itself; a code of writing becomes doc's.
void WriteInnermost(Opening& op, ResultDocument* doc) {
  if (!op.outLen || op.external) return;
  const int written = op.content.path.empty()
                          ? WriteRawOutput(op.outbuff, op.outLen, op.content.Begin(), op.content.Size(), op.inputs)
                          : WriteFileContent(op);
  if (written) doc->errorCode = written;
}

// A signed level that is labelled and not verified is labelled as it would be once verified:
// by its signers' signing-certificate attributes.
int LabelledSignersLevel(const Loaded& loaded) {
  if (loaded.envelope) return SignersCadesLevel(loaded.envelope.get());
  int64_t contentLength = 0;
  Pkcs7Ptr frame(loaded.stream.empty() ? nullptr : ReadSignedFileFrame(loaded.stream.c_str(), &contentLength));
  return frame ? SignersCadesLevel(frame.get()) : 10;
}

// The levels of the loaded input, each examined into its document. Returns the last document.
ResultDocument* Descend(Opening& op, int onelevel) {
  ResultDocument* doc = op.top;
  int kind = op.loaded.kind;
  int64_t dataLen = op.loaded.dataLen;
  int labelKind = RESULT_DOC_DATA;
  for (int level = 0;; ++level) {
    doc->kind = kind;
    doc->contentLength = ClampLength(dataLen);
    if (kind == RESULT_DOC_DATA) break;

    // The content of the level before stays until this level has read it.
    Content previous = std::move(op.content);
    op.content = Content{};
    bool goOn = true;
    bool asPlainData = false;
    switch (kind) {
      case RESULT_DOC_TIMESTAMP:
        if (op.loaded.stream.empty()) {
          TimeStampLevel(op, doc);
        } else if (!StreamedTimeStampLevel(op, doc)) {
          op.damaged = true;
          return doc;
        }
        break;
      case RESULT_DOC_ENVELOPED:
        goOn = EnvelopedLevel(op, doc);
        if (op.damaged) return doc;
        break;
      case RESULT_DOC_SIGNED:
        if (op.loaded.stream.empty()) {
          SignedLevel(op, doc);
        } else if (!StreamedSignedLevel(op, doc)) {
          // As when the envelope could not be loaded: the input fails, a content is plain data.
          if (level == 0) {
            op.damaged = true;
            return doc;
          }
          op.content = std::move(previous);
          op.loaded = Loaded{};
          labelKind = RESULT_DOC_DATA;
          asPlainData = true;
        }
        break;
      default:
        goOn = false;
        break;
    }
    if (asPlainData) break;
    if (doc->errorCode) op.top->errorCode = doc->errorCode;
    if (!goOn) return doc;
    if (op.content.Empty()) {
      // A content of no bytes is this level's content all the same: the output holds it, and not
      // what the file there held before.
      if (op.content.Held()) WriteInnermost(op, doc);
      return doc;
    }

    // The next level: what its content is decides whether the descent goes on into it.
    op.loaded = Loaded{};
    const bool lastAllowed = level + 2 >= MAX_OPEN_LEVELS;
    const int loadResult = op.content.path.empty() ? Load(op.content.Begin(), op.content.Size(), op.loaded)
                                                   : Load(op.content.path.c_str(), -1, op.loaded);
    const int found = loadResult == 0 ? op.loaded.kind : INPUT_KIND_NONE;

    ResultDocument* next = NewResultDocument();
    if (!next) {
      doc->errorCode = 20200;
      op.top->errorCode = 20200;
      return doc;
    }
    doc->nested = next;
    doc = next;
    if (!onelevel && !lastAllowed && found == INPUT_KIND_SIGNED) {
      kind = RESULT_DOC_SIGNED;
      dataLen = op.loaded.dataLen;
      continue;
    }
    if (onelevel) {
      labelKind = found;
    } else if (found == INPUT_KIND_SIGNED) {
      // Beyond the levels an opening examines: shown, not verified.
      labelKind = found;
      doc->errorCode = 20109;
      WriteLog(LOG_LEVEL_WARNING, 20109, "Apertura: livelli oltre il %d non verificati", MAX_OPEN_LEVELS);
    } else {
      labelKind = found == INPUT_KIND_ENVELOPED ? RESULT_DOC_ENVELOPED : RESULT_DOC_DATA;
    }
    if (labelKind == RESULT_DOC_SIGNED) doc->cadesLevel = LabelledSignersLevel(op.loaded);
    op.loaded = Loaded{};
    kind = RESULT_DOC_DATA;
    dataLen = op.content.Size();
  }

  // The loop ended at plain data: the innermost content goes to the caller.
  doc->kind = labelKind;
  WriteInnermost(op, doc);
  return doc;
}

// The caller's file path, once the input is loaded: data for its first level when that does not
// carry its own (a detached signature, a bare token), which must be a file to read (20100); else
// the output, which only nothing, a regular file or a link may be at (20101).
int RefusedCallerPath(const Opening& op) {
  const char* path = OutputPath(op);
  if (!path) return 0;
  const Loaded& loaded = op.loaded;
  const bool carried = loaded.data || loaded.dataFile || !loaded.stream.empty();
  if (!carried && ((loaded.kind == INPUT_KIND_SIGNED && loaded.detached) || loaded.kind == INPUT_KIND_TIMESTAMP))
    return OpenRequestInput(path, nullptr);
  return platform::MayReplace(path) ? 0 : 20101;
}

int Open(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen, int onelevel,
         char** outxml, const SessionKeySource* keyOf, const std::vector<platform::FileIdentity>& inputs) {
  std::unique_ptr<ResultDocument, DocumentFree> top(NewResultDocument());
  if (!top) return 20200;
  Opening op{core, outbuff, outLen, keyOf, top.get(), {}, {}, false, false, inputs};

  if (const int loadResult = Load(inbuff, inLen, op.loaded)) {
    top->errorCode = loadResult;
  } else if (const int refused = RefusedCallerPath(op)) {
    // As the dispatch's refusals: before anything is written, and without a report.
    ERR_clear_error();
    return refused;
  } else {
    const ResultDocument* last = Descend(op, onelevel);
    if (op.damaged) {
      top.reset(NewResultDocument());
      if (!top) return 20200;
      top->errorCode = 20102;
    } else {
      if (last->errorCode) top->errorCode = last->errorCode;
      if (last->warningCode) top->warningCode = last->warningCode;
    }
  }

  // Failed verifications leave OpenSSL's reasons queued; they are told by the codes above and
  // must not be taken for the failure of whatever the thread does next.
  ERR_clear_error();
  if (outxml) {
    std::string report;
    WriteTopDocumentReport(*top, report);
    HandOverReport(report, outxml);
  }
  return top->errorCode;
}

}  // namespace

int OpenEnvelope(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen, int onelevel,
                 char** outxml, const std::vector<platform::FileIdentity>& inputs) {
  return Open(core, inbuff, inLen, outbuff, outLen, onelevel, outxml, nullptr, inputs);
}

int OpenEnvelopeWithKeys(CSecurityCore& core, const void* inbuff, int64_t inLen, char** outbuff, int* outLen,
                         int onelevel, char** outxml, const SessionKeySource& keyOf) {
  return Open(core, inbuff, inLen, outbuff, outLen, onelevel, outxml, &keyOf, {});
}

void CheckSignerCertificates(ResultDocument* doc, int index) {
  SignersResult& level = doc->signers;
  SignerResult& signer = level.signer[index];
  CertCheckResult& check = signer.certCheck;
  CertCheckResult& tsa = signer.tsaCheck;

  // An accredited authority vouches for the token time: the certificate is checked as of then.
  ResultTime verificationTime = Now();
  if (tsa.certificate) {
    if (signer.timeStampTime) tsa.verificationTime = signer.timeStampTime;
    tsa.resultCode = VerifyCertificate(nullptr, 0, 0, &tsa);
    if ((tsa.accreditation & ACCREDITATION_QUALIFIED) && signer.timeStampTime)
      verificationTime = signer.timeStampTime;
  }
  check.verificationTime = verificationTime;

  if (X509* cert = check.certificate) {
    check.resultCode = VerifyCertificate(nullptr, 0, 0, &check);
    const bool usable = (check.accreditation & ACCREDITATION_QUALIFIED)
                            ? HasKeyUsage(cert, KU_NON_REPUDIATION)
                            : HasKeyUsage(cert, KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
    if (!usable) {
      if (!check.resultCode)
        check.resultCode = 22026;
      else
        check.warningCode = 22026;
    }
    if (!signer.warningCode) signer.warningCode = check.warningCode;
    if (!signer.errorCode) signer.errorCode = check.resultCode;
  }
  if (tsa.certificate) {
    if (!signer.warningCode) signer.warningCode = tsa.warningCode;
    if (!signer.timeStampCode) signer.timeStampCode = tsa.resultCode;
    if (!signer.errorCode) signer.errorCode = signer.timeStampCode;
  }

  const int counterResult = VerifyCounterSigners(&signer);
  if (!signer.errorCode) signer.errorCode = counterResult;

  if (!level.errorCode) level.errorCode = signer.errorCode;
  if ((!doc->errorCode && level.errorCode) || check.resultCode || tsa.resultCode)
    doc->errorCode = level.count == 1 ? level.errorCode : 20121;
  if (!doc->warningCode && !level.warningCode) {
    const int warning = check.warningCode ? check.warningCode : tsa.warningCode;
    level.warningCode = warning;
    doc->warningCode = warning;
  }
}

int VerifyCounterSigners(SignerResult* signer) {
  const int count = std::clamp(signer->counterSignerCount, 0, MAX_COUNTER_SIGNERS);
  if (count == 0) return signer->errorCode;
  WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica ControFirmatari Inizio");
  for (int i = 0; i < count; ++i) {
    SignerResult* counter = signer->counterSigners[i];
    if (!counter) continue;
    CertCheckResult& check = counter->certCheck;
    CertCheckResult& tsa = counter->tsaCheck;
    if (tsa.certificate) tsa.resultCode = VerifyCertificate(nullptr, 0, 0, &tsa);
    check.verificationTime = counter->timeStampTime ? counter->timeStampTime : Now();
    if (check.certificate) check.resultCode = VerifyCertificate(nullptr, 0, 0, &check);
    VerifyCounterSigners(counter);

    if (check.resultCode || tsa.resultCode) {
      signer->counterErrorCode = 20126;
      if (!counter->errorCode) counter->errorCode = check.resultCode;
      if (tsa.resultCode) {
        if (!counter->errorCode) counter->errorCode = tsa.resultCode;
        if (!counter->timeStampCode) counter->timeStampCode = tsa.resultCode;
      }
    }
    // A countersigner that failed for any reason (its signature, its own countersigners) marks the list.
    if (counter->errorCode) signer->counterErrorCode = 20126;
    if (!signer->errorCode) signer->errorCode = signer->counterErrorCode;

    if (!counter->warningCode) counter->warningCode = check.warningCode ? check.warningCode : tsa.warningCode;
    if (!signer->counterWarningCode) signer->counterWarningCode = counter->warningCode;
    if (!signer->warningCode) signer->warningCode = signer->counterWarningCode;
  }
  WriteLog(LOG_LEVEL_DEBUG, 0, "Verifica ControFirmatari Fine");
  return signer->errorCode;
}
