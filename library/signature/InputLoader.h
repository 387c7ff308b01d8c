// Input loading: the one reader of every signed, enveloped or time-stamped input. It takes off
// the wrappers that carry a PKCS#7 object (an m7m or S/MIME two-part message, a TimeStampedData),
// tries the encodings in a fixed order and tells what it found.
//
// Lengths are 64-bit throughout: an input length of 0 or less means "the input is a file path",
// so a file's size must never pass through an int on its way to the next reader.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>

// InputEncoding
constexpr int INPUT_ENCODING_DER = 1;      // also a DER time-stamp response
constexpr int INPUT_ENCODING_BASE64 = 2;   // one line or with line breaks; also a time-stamp response
constexpr int INPUT_ENCODING_PEM = 3;
constexpr int INPUT_ENCODING_ENTRUST = 4;
constexpr int INPUT_ENCODING_MIME = 5;     // m7m or TimeStampedData; also an XML document
constexpr int INPUT_ENCODING_PDF = 6;

// InputKind
constexpr int INPUT_KIND_NONE = 0;
constexpr int INPUT_KIND_SIGNED = 1;
constexpr int INPUT_KIND_ENVELOPED = 2;
constexpr int INPUT_KIND_TIMESTAMP = 3;
constexpr int INPUT_KIND_XML = 4;
constexpr int INPUT_KIND_SIGNED_XML = 5;
constexpr int INPUT_KIND_PDF = 6;
constexpr int INPUT_KIND_SIGNED_PDF = 7;

// Set in *encoding before LoadPkcs7Input to receive the content offset instead of the encoding.
constexpr int CONTENT_OFFSET_REQUEST = 9876;

// Loads the input (a NUL-terminated file path when inLen <= 0, else inLen bytes). Every output is
// optional:
//   data, dataLen  the data that travelled beside the PKCS#7 object (part 1 of a two-part MIME
//                  message, or the covered data of a TimeStampedData) as a new[] array; without
//                  such data *data is null and *dataLen the input's length (a file's size);
//   envelope       the PKCS#7 object, the caller's (PKCS7_free); released here when not wanted;
//   encoding       the InputEncoding; when it holds CONTENT_OFFSET_REQUEST on entry it receives
//                  the offset in data where a TimeStampedData's content begins (0 otherwise);
//   kind           INPUT_KIND_SIGNED, _ENVELOPED or _TIMESTAMP; 0 when nothing was recognised;
//   detached       1 for a signed envelope without content, else 0.
// Returns 0, 20100 (the input cannot be opened) or 20102 (no PKCS#7 object of a known kind); on
// failure the outputs stay cleared.
int LoadPkcs7Input(const void* inbuff, int64_t inLen, unsigned char** data, int64_t* dataLen, PKCS7** envelope,
                   int* encoding, int* kind, int* detached);

// Reads base64 from the stream (one line when withLineBreaks is 0) and decodes a DER PKCS#7 from
// it, failing that a DER time-stamp response whose token is taken out. The object or null; the
// stream is left wherever reading stopped.
PKCS7* ReadBase64Pkcs7(BIO* stream, int withLineBreaks);

// One X.509 certificate from a file (inLen <= 0) or inLen bytes: DER, then PEM, then base64 on
// one line, then base64 with line breaks. The caller's certificate, or null.
X509* LoadCertificate(const void* inbuff, int64_t inLen);

// A read-only stream over the input: a file as OpenFileStream opens it (RequestInputs.h), or the
// bytes without a copy (they must outlive the stream). size, when given, receives the file's size
// or inLen. Null when the file cannot be opened (or inbuff is null).
BIO* OpenInputStream(const void* inbuff, int64_t inLen, int64_t* size);

// All that is left in from, to to; with limit >= 0 exactly limit bytes of it (fewer fail), so
// that two passes over a file see the same bytes whatever is appended in between. false when a
// read or a write fails.
bool CopyStream(BIO* from, BIO* to, int64_t limit = -1);
