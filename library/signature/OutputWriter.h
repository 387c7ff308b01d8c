// Output writing: what the create operations produce (an envelope or a time-stamp token) and what
// opening extracts (the innermost content), to the caller's output.
//
// The output target, as the exports pass it: a pointer to an output pointer and a pointer to an
// output length. A length of -1 on entry makes *outbuff the NUL-terminated path of the file to
// write (an existing file is replaced); any other length asks for a new[] buffer in *outbuff
// (released with SafeDeleteCharArray; skipped when outbuff is null) and its length in *outLen.
// A null outLen means nothing can be written.
//
// A file is written to a temporary file beside it and renamed over the target only when
// complete (platform::AtomicOutput): a failure leaves neither a partial file nor a damaged
// target. Only nothing, a regular file or a link is replaced, and never one of the files the
// operation reads (inputs: their identities as the operation found them when it began), however
// the target's path leads to it by the time the file is complete.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/AtomicOutput.h"

// OutputFormat
constexpr int OUTPUT_FORMAT_DER = 1;
constexpr int OUTPUT_FORMAT_BASE64 = 2;  // file: lines of 64 characters, each ended by LF; buffer: one line
constexpr int OUTPUT_FORMAT_PEM = 3;     // file only, not for bare data
constexpr int OUTPUT_FORMAT_NONE = 4;    // file only: nothing is written
constexpr int OUTPUT_FORMAT_M7M = 5;     // file only

// The output length that makes the output pointer a file path.
constexpr int OUTPUT_TO_FILE = -1;

// Writes envelope (a SignedData, an EnvelopedData, a token, or bare id-data) in format. inbuff
// and inLen (a path when inLen <= 0), the operation's own input, become part 1 of an m7m message,
// whose boundary (null: the usual one) the input does not hold.
// 0; 20101 the file cannot be created, or no outLen; 20106 nothing written, or an empty buffer;
// 20200 format not accepted for this target (or a buffer beyond 2 GiB).
int WritePkcs7Output(char** outbuff, int* outLen, PKCS7* envelope, int format, const void* inbuff, int64_t inLen,
                     const std::vector<platform::FileIdentity>& inputs, const char* m7mBoundary = nullptr);

// The DER of envelope (or the bytes of bare data) in base64, 64 characters a line, onto stream,
// flushed. 1, or 0 when the filter cannot be made or nothing could be encoded.
int WriteBase64(BIO* stream, PKCS7* envelope);

// Writes content (length bytes) after taking off a MIME transfer encoding in place: content that
// is a MIME entity with a content type and a transfer encoding is replaced by its decoded body.
// 0; 20101 the file cannot be created, or no outLen; 20106 not every byte could be written;
// 20200 a buffer beyond 2 GiB.
int WriteRawOutput(char** outbuff, int* outLen, unsigned char* content, int64_t length,
                   const std::vector<platform::FileIdentity>& inputs);

// A file written beside its target and renamed over it by Commit; dropped otherwise (also when
// the object goes without Commit, or when the call it is written for is abandoned: CallGate.h).
class TemporaryOutput {
 public:
  explicit TemporaryOutput(const char* target, std::vector<platform::FileIdentity> inputs = {});
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  // Null when the file could not be made.
  BIO* Stream() const { return bio_; }
  // The temporary file, to read back what was written once the stream is flushed.
  const std::string& Path() const { return path_; }

  // 0 when the target now holds what was written; 20106 when the bytes could not be stored, or
  // the process that hears of the placement could not note it (the target as it was);
  // 20101 when the target cannot or may not be replaced (a folder, a FIFO, a device, an input),
  // or the call was abandoned;
  // the input's change code (RequestInputs.h) when an input of the request changed: the target
  // is untouched then.
  int Commit();

 private:
  std::string target_;
  platform::AtomicOutput output_;
  unsigned long long number_;  // the output's, for the process that hears of its placement
  std::string path_;
  BIO* bio_ = nullptr;
};

// Writes the content of an envelope that does not hold it: exactly the content's bytes to the
// stream given, false when they cannot all be written.
using ContentProducer = std::function<bool(BIO* to)>;

// The DER of an envelope that does not hold its content, as it stands around that content: the
// bytes before it and after it.
struct EnvelopeAround {
  std::vector<unsigned char> before, after;
};
// The layout of a signed envelope with an attached, empty id-data content, or an enveloped one
// with an empty encrypted content, around a content of contentLength bytes; with extraAfter, as
// it will be once it holds that many bytes more after the content (signers and certificates yet
// to come). false for another envelope.
bool LayOutEnvelopeAround(PKCS7* envelope, int64_t contentLength, int64_t extraAfter, EnvelopeAround* around);

// The DER of an envelope whose content (contentLength bytes, produce) is not held, to out: a
// signed envelope with an attached, empty id-data content, or an enveloped one with an empty
// encrypted content. 1 written, 0 a write failed, -1 nothing written (another envelope).
int WriteEnvelopeAround(BIO* out, PKCS7* envelope, int64_t contentLength, const ContentProducer& produce);

// WritePkcs7Output for an envelope whose content (contentLength bytes, produce) is not held: a
// signed envelope with an attached, empty id-data content, or an enveloped one with an empty
// encrypted content. File targets only, formats DER, base64 and PEM (NONE writes nothing:
// 20106); the codes of WritePkcs7Output.
int WriteStreamedOutput(char** outbuff, int* outLen, PKCS7* envelope, int format, int64_t contentLength,
                        const ContentProducer& produce, const std::vector<platform::FileIdentity>& inputs);

// A new attached signature of a file, written to a file in DER by the pass that digests the file:
// the content goes to its place in the output as it is digested, and the rest of the envelope is
// put around it once the signature is made. The envelope holds the very bytes whose digest is
// signed, and the file is read once.
class ContentFirstOutput {
 public:
  // The output as WriteStreamedOutput takes it.
  ContentFirstOutput(char** outbuff, int* outLen, std::vector<platform::FileIdentity> inputs);
  ContentFirstOutput(const ContentFirstOutput&) = delete;
  ContentFirstOutput& operator=(const ContentFirstOutput&) = delete;

  // false when the output cannot be made (20101).
  bool Made() const { return file_.Stream() != nullptr; }
  // The stream the content (length bytes) goes to, at the place the envelope's start leaves for
  // it: that of envelope (signed data without its signature) once it holds extraAfter bytes more
  // after the content. Null when the file cannot be placed there.
  BIO* ContentSink(PKCS7* envelope, int64_t length, int64_t extraAfter);
  // Whether a write to the content's stream failed (a full disk): the signature's failure is then
  // the output's, 20106.
  bool WriteFailed() const;
  // Writes the signed envelope (with an attached, empty id-data content) around the content
  // written and stores the file: the codes of WriteStreamedOutput.
  int Finish(PKCS7* envelope);

 private:
  char** outbuff_;
  int* outLen_;
  std::vector<platform::FileIdentity> inputs_;
  TemporaryOutput file_;
  int64_t contentAt_ = -1;
  int64_t contentLength_ = 0;
  uint64_t writtenBefore_ = 0;
};
