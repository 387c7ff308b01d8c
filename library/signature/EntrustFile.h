// Entrust archive files: one file, signed or encrypted for recipients, under headers in the
// manner of Privacy-Enhanced Mail inside Entrust's frame lines. Read into an ordinary PKCS#7
// object (signed data with its content, enveloped data, or signed-and-enveloped data); never
// written.
#pragma once

#include <cstdint>

#include <vector>

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

// The envelope version that marks encrypted content as compressed: its decrypted content must be
// passed through InflateBuffer.
constexpr long ENTRUST_COMPRESSED_VERSION = 5;

// Compressed content never inflates beyond this by default, whatever the archive claims; more
// ends the inflation with an error.
constexpr int64_t ENTRUST_MAX_INFLATED = int64_t(1) << 30;

// The record that describes the archived file (base64 before the header). The reader needs none
// of it; the types record its layout.
struct ASN1_ENTFILENAME {
    ASN1_ENUMERATED* enumer;
    ASN1_OCTET_STRING* name1;  // the file's name
    ASN1_OCTET_STRING* name2;
};
DECLARE_ASN1_FUNCTIONS(ASN1_ENTFILENAME)

struct ASN1_ENTFILEATTR {
    ASN1_ENTFILENAME* filename;
    ASN1_TYPE* val1;  // held undecoded
    ASN1_TYPE* attrib;
};
DECLARE_ASN1_FUNCTIONS(ASN1_ENTFILEATTR)

struct ASN1_ENTFILE {
    ASN1_INTEGER* ver;
    ASN1_ENTFILEATTR* filestr;
    ASN1_INTEGER* val1;
    ASN1_INTEGER* val2;
    ASN1_TYPE* val3;
};
DECLARE_ASN1_FUNCTIONS(ASN1_ENTFILE)

// Reads an Entrust archive from the stream's current position. A new PKCS#7 object (the caller
// frees it), or null when the stream is not an archive that can be read. An encrypted, compressed
// archive gives an envelope of version ENTRUST_COMPRESSED_VERSION whose decrypted content is still
// compressed; a signed, compressed archive is inflated here, to at most maxInflated bytes.
PKCS7* ParseEntrustArchive(BIO* in, int64_t maxInflated = ENTRUST_MAX_INFLATED);

// Inflating the decrypted content of a compressed archive, block by block as decryption yields
// it. Each decryption owns its own state.
struct EntrustInflateState;

// One step. callNumber 0 starts a new inflation in *state (ending any earlier one); later calls
// go on with it. The whole block (in, inLen) is consumed: its inflated bytes are appended to
// *out, and *totalCount (optional) receives the count produced so far by this inflation.
// Returns 0 after a step, 1 on an error of zlib, on input after the stream's end, or when the
// total would pass maxInflated; on 1 the state is released (*state becomes null).
int InflateBuffer(EntrustInflateState** state, int callNumber, const unsigned char* in, int64_t inLen,
                  std::vector<unsigned char>* out, int64_t* totalCount,
                  int64_t maxInflated = ENTRUST_MAX_INFLATED);

// true once the inflation in state reached the end of the compressed stream; content whose
// inflation never finishes is truncated.
bool InflateBufferFinished(const EntrustInflateState* state);

// Releases the state; every inflation that was started ends with it. Null is allowed.
void InflateBufferEnd(EntrustInflateState** state);
