// Encryption to recipients and decryption with the session's keys: PKCS#7 EnvelopedData
// (triple DES, key transport by issuer and serial number) and, on the opening side, also
// SignedAndEnvelopedData. The encryption request (Pkcs7Operation 1) is the CreateEnvelopedData of
// EnvelopeOperations.h; this header offers the envelope builder beneath it and the decryption
// that opening calls for an enveloped level.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "library/signature/BerStream.h"

// The envelope builder: enveloped data of the input for every certificate of recipients (none
// may be left out).
// data: a NUL-terminated file path when dataLen <= 0 (read in binary), else dataLen bytes.
// smime 1 wraps the data in the MIME attachment header lines and base64 before encryption, as
// signing does ("smime.txt" for bytes, else the file's name).
// Returns 0 with the new envelope in *envelope (any envelope the caller held there is released),
// or 1 when the envelope could not be made (a recipient refused, the data unreadable, the
// encryption failing); *envelope is then untouched.
int CreateEnvelopedData(const void* data, int64_t dataLen, PKCS7** envelope, STACK_OF(X509)* recipients,
                        int smime);

// The key object through which a session certificate's private key works (the public key with
// the token engine's method), or null when there is none. DecryptEnveloped frees it.
using SessionKeySource = std::function<EVP_PKEY*(X509* cert)>;

// Decrypts an EnvelopedData or SignedAndEnvelopedData with the first of certificates (in list
// order) that has a recipient entry in it (same issuer name and serial number), using that
// certificate's key object from keyOf. An envelope of version 5 carries zlib-compressed content
// and is inflated on the way.
//   EnvelopedData: *content is the decrypted data.
//   SignedAndEnvelopedData: *content is the DER of a SignedData made of the envelope's digest
//   algorithms, certificates and signers (their digest decrypted) around the decrypted data,
//   ready for the next level of opening to verify.
// Returns 0 with *content a new[] array of *contentLength bytes (plus a terminating 0 not
// counted), or 20104 (envelope not of those types), 20110 (no recipient entry for any of the
// certificates), 20109 (the key refused, the wrong key, damaged ciphertext, inflation failing);
// on failure *content is null and *contentLength 0. A wrong key never yields garbage as success.
int DecryptEnveloped(unsigned char** content, int64_t* contentLength, PKCS7* envelope, STACK_OF(X509)* certificates,
                     const SessionKeySource& keyOf);

// The same with the key objects of the token engine engineName (SessionKeyObject), as opening
// uses it with the certificates that EnginePseEnumCertificates listed for the session.
int DecryptEnveloped(unsigned char** content, int64_t* contentLength, PKCS7* envelope, STACK_OF(X509)* certificates,
                     const char* engineName);

// Decryption of an EnvelopedData or SignedAndEnvelopedData whose encrypted content comes piece by
// piece, as from a file: the content-encryption key is decrypted first, so that a wrong key fails
// before any content.
class StreamDecryption {
 public:
  StreamDecryption();
  ~StreamDecryption();

  // The recipient entry and the key, as DecryptEnveloped finds them: 0, 20104 (neither type),
  // 20110 or 20109 (the key refused, an unknown cipher). Compressed content (version 5) is
  // inflated on the way, within the bound DecryptEnveloped keeps.
  int Start(PKCS7* envelope, STACK_OF(X509)* certificates, const SessionKeySource& keyOf);
  // A piece of the ciphertext; its plain text goes to out. false when out refuses it.
  bool Update(const unsigned char* in, size_t length, const berstream::ByteSink& out);
  // The end of the ciphertext: false when its padding is wrong (a damaged or cut content), or a
  // compressed content does not end.
  bool Finish(const berstream::ByteSink& out);
  // For a SignedAndEnvelopedData (frame: the envelope with its signers, without its content):
  // the SignedData it stands for, as DecryptEnveloped makes it, with its signers' digests
  // decrypted by the key Start found and an empty id-data content (the caller's, PKCS7_free);
  // null when a digest cannot be decrypted.
  PKCS7* SignedData(PKCS7* frame);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
