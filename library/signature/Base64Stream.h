// The DER of an envelope in a file, whatever the file's encoding: DER as it stands, or base64
// text (one line or many) and PEM blocks decoded as they are read, so that the streaming readers
// take text envelopes of any size without a decoded copy of them.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

// A stream of the DER in the file at path. size, when given, receives a bound on its length: the
// file's size, or for text what its base64 can decode to at most. encoding, when given, receives
// INPUT_ENCODING_DER, _BASE64 or _PEM; a file that is neither text envelope is given as it stands,
// as DER. Null when the file cannot be opened. Reading fails (-1) where the text stops being
// base64, and where a PEM block ends without its END line.
BIO* OpenEnvelopeFile(const char* path, int64_t* size, int* encoding);

// After the envelope was read from such a stream: false when the text after it is damaged (a PEM
// block without its END line). What follows a DER envelope is not looked at.
bool EnvelopeFileEnds(BIO* stream);
