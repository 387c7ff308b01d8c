// Signature creation: the builder of signed envelopes (a new or parallel signer, a
// countersignature, a time stamp added to an existing signer) and the time-stamp engine's tokens
// that it embeds. The requests of the exports reach it through CreateSignature and
// CreateTimeStampToken (EnvelopeOperations.h).
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>

#include "library/signature/InputPipe.h"

// How the data stands to the signature.
constexpr int DETACH_MODE_ATTACHED = 0;
constexpr int DETACH_MODE_DETACHED = 1;
// Detached, and the data is not content but the digest to sign (that of a PDF revision).
constexpr int DETACH_MODE_PDF_DIGEST = 2;

// Builder modes: a new or parallel signer; a countersignature of signer mode - 1; a time stamp
// on signer mode - 11.
constexpr int SIGN_MODE_NEW = 0;
constexpr int SIGN_MODE_COUNTER_FIRST = 1;
constexpr int SIGN_MODE_COUNTER_LAST = 10;
constexpr int SIGN_MODE_TIMESTAMP_FIRST = 11;
constexpr int SIGN_MODE_TIMESTAMP_LAST = 20;

// The builder. With *envelope null a new SignedData over the data is made and stored there;
// otherwise *envelope is extended in place and stays the caller's, also on failure.
//   data, dataLen  the content (a file path when dataLen <= 0), or the digest in digest mode;
//                  with an attached envelope given, its own content is signed instead
//   key, cert      the signer's key object and certificate (not used by the time-stamp modes)
//   further        a further certificate to carry beside cert, or null
//   ts             non-zero: the new signer or countersigner gets a time-stamp token
//   smime          non-zero: a new attached content is wrapped as a MIME attachment first
//   crl            a CRL to embed in the returned envelope, or null
// Signers digest with SHA-256; the CadesSign setting adds the signingCertificateV2 attribute.
// 0; 20103 the envelope is not signed data; 20105 detached data for an attached envelope, or a
// digest for any envelope; 20113 or 20115 a signer of the envelope, beside which a new one was to
// go, did not sign its content (CheckSignersCover, SignerVerification.h; the key signs nothing
// then); the time-stamp engine's code; 20200 no memory for the token; 1 the signed data could not
// be made (no data, no such signer, or the key refused to sign). A countersignature or a time
// stamp is not held to the content here: the caller holds the signer to it first.
// A new attached signature over a file, whose content the envelope does not hold: what output
// writing needs to write it.
struct OutsideContent {
  int64_t size = 0;      // the bytes of the file that were signed
  std::string mimeName;  // with smime: the name of the MIME attachment the file becomes
  int64_t length = 0;    // the content's length in the envelope
  // Set by the caller when an envelope is given that does not hold its content (its frame, read
  // from a file): writes that content, for a parallel signer to sign.
  std::function<bool(BIO* to)> existing;
  // Set by the caller of a new signature that writes the content as it is digested: given the
  // envelope before its signature, the content's length and the bytes that signing is foreseen
  // to add after the content, the stream the content goes to (the caller's; null: it cannot).
  std::function<BIO*(PKCS7* unsigned_, int64_t length, int64_t extraAfter)> contentSink;
};
// outside, for an attached signature whose content the envelope does not hold: a new one over a
// file (mode 0, no envelope given), which gets an empty content in place of the file's, signed
// as if it were there; or, with existing, any mode on the frame of an envelope in a file.
int CreateOrExtendSignedData(const void* data, int64_t dataLen, PKCS7** envelope, EVP_PKEY* key, X509* cert,
                             X509* further, int detachMode, int ts, int mode, int smime, X509_CRL* crl,
                             OutsideContent* outside = nullptr);

// An RFC 3161 token over the bytes (a file path when len <= 0: the file as the request opened it)
// from the first enabled time-stamp engine; watch, for a file, sees its bytes as they go to the
// engine. The token becomes the caller's (PKCS7_free). The engine's code (1 when there is no
// engine), 20415 when it answered success without a time-stamp token, CheckTokenTime's code for
// a token not dated as one received now, CheckTokenSigner's for one not signed by a time-stamping
// authority, 20429 when the file cannot be read whole, or the code of
// a file that changed while it was read (RequestInputs.h).
int RequestTimeStampToken(const void* data, int64_t len, PKCS7** token, const InputPipe::Watch& watch = {});
