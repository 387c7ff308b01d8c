// MIME messages around envelopes: the m7m writer (a signed file and its time-stamp reply in one
// multipart/mixed message) and the reader that input loading tries first (an m7m file or an
// S/MIME multipart/signed message), plus the decoder of a part's transfer encoding.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

// The boundary of the m7m messages written by WriteM7m, unless their input holds it
// (M7mBoundary.h).
#define M7M_BOUNDARY "----=_ZA_DEZ_ORUZ_85EFF9CF8678327C1235E3A14F91DCEC"

// Writes an m7m message to out: part 1 holds the input unchanged, part 2 the base64 DER of a
// TimeStampResp (status granted) whose token is `token` (lent, not freed).
//   input, inputLength  inputLength bytes at input; with inputLength <= 0, input is the path
//                       (NUL-terminated) of the file to copy.
//   outputPath          the name given to part 2 (only its last component is written).
//   boundary            the message's boundary, which the input must not hold.
// The headers carry file names only, never the caller's folders; quotes and line breaks are
// taken out of them. Returns the count of bytes written outside the reply's base64 text, plus 1
// for the reply (so always above 0), or 0 when the input file cannot be read, holds other bytes
// than the token stamps, or the reply cannot be encoded; what was written then stays in out.
int64_t WriteM7m(BIO* out, PKCS7* token, const unsigned char* input, int64_t inputLength,
                 const char* outputPath, const std::string& boundary = M7M_BOUNDARY);

// Reads a two-part MIME message from in (read from its current position; the caller rewinds).
// Accepts only a multipart message of exactly two parts whose second part's content type is one
// of the signature or time-stamp-reply types. When accepted, returns 1 and each output pair that
// the caller gives (either may be null) receives a new[] buffer (release with delete[]) and its
// length:
//   part2, part2Len  part 2's body, still transfer-encoded, without the line ends at its end;
//   part1, part1Len  part 1 through DecodeMimePart, taken from the message's original bytes.
// When not accepted, returns 0 and writes nothing. Reading a stream that is no MIME message stops
// after at most 21 lines of at most 1,023 bytes.
int ParseMime(BIO* in, unsigned char** part2, int64_t* part2Len, unsigned char** part1, int64_t* part1Len);

// ParseMime for a message in a file, without reading it whole: the message as ParseMime accepts
// it, read from in (a file stream at its start) by its lines. secondBody receives part 2's body as
// ParseMime gives it (refused beyond maxSecondPart bytes for the whole part); firstBegin and
// firstEnd where part 1 (headers included, not decoded) lies in the file. false when not accepted.
bool LocateMimeParts(BIO* in, int64_t maxSecondPart, std::string* secondBody, int64_t* firstBegin,
                     int64_t* firstEnd);

// Replaces a MIME part (header block and body, *length bytes at part) by its decoded body, in
// place, and stores the new length. base64 and quoted-printable bodies are decoded, any other
// transfer encoding is copied; a part without a content type or without a transfer encoding is
// left whole, headers included. Decoding never makes the part longer. Returns *length.
int64_t DecodeMimePart(unsigned char* part, int64_t* length);

// The start of a MIME part (the whole header block within headLength bytes at head): true when
// DecodeMimePart would decode it, with where its body begins and its transfer encoding.
bool MimePartBody(const unsigned char* head, int64_t headLength, int64_t* bodyBegin, std::string* encoding);

// The body of a MIME part in that transfer encoding, read from in to its end and written to out
// decoded, piece by piece: the bytes DecodeMimePart gives for the body. false when a read or a
// write fails.
bool DecodeMimeBody(const std::string& encoding, BIO* in, BIO* out);

// The name a MIME attachment gives the data: "smime.txt" for dataLen > 0 bytes at data, else the
// own name of the file whose path data is, never its folders, with its line breaks taken out (one
// would end the header and let the name write headers of its own).
std::string MimeAttachmentName(const void* data, int64_t dataLen);

// The headers of a base64 MIME attachment of that name, up to the blank line that ends them.
std::string MimeAttachmentHeaders(const std::string& name);
